"""vexa_core.helpers.json: worked examples, edge cases, and proof that the native
functions give what their plain-Python equivalents give."""

import collections
import datetime
import random
import sys
import uuid
from typing import NamedTuple
from unittest import mock

import pytest
from pydantic import BaseModel

from reference import json_reference as reference
import vexa_core.helpers.json as native


class Record:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Slotted:
    __slots__ = ("name",)

    def __init__(self):
        self.name = "slot"


R = Record(name="Ann", age=7)
ADDRESS = {"city": "Oslo", "zip": 15}
PERSON = {"id": 1, "name": "Ann", "address": ADDRESS}

# ---------------------------------------------------------------- filter_json

FILTER_EXAMPLES = [
    (PERSON, ["name", "address.city"], {"name": "Ann", "address": {"city": "Oslo"}}),
    (PERSON, ["address.city", "name"], {"address": {"city": "Oslo"}, "name": "Ann"}),
    (PERSON, ["address.city", "address"], {"address": ADDRESS}),
    (PERSON, ["address", "address.city"], {"address": ADDRESS}),
    (PERSON, ["name", "name"], {"name": "Ann"}),
    (PERSON, ["phone"], {}),
    (PERSON, ["name.first"], {}),
    ({"items": [{"id": 1, "x": 2}, {"id": 2}, 7, {"x": 3}]}, ["items.id"], {"items": [{"id": 1}, {"id": 2}, {}]}),
    ({"items": [{"id": 1}]}, ["items.0"], {"items": [{}]}),
    ([{"a": 1}, 5, [{"a": 2}, 6], []], ["a"], [{"a": 1}, [{"a": 2}], []]),
    ([1, 2], ["a"], []),
    (42, ["a"], 42),
    ({"a": None}, ["a"], {"a": None}),
    ({"a": None}, ["a.b"], {}),
    ({"a": {"b": {"c": 1, "d": 2}, "e": 3}}, ["a.b.c", "a.e"], {"a": {"b": {"c": 1}, "e": 3}}),
    ({"a": {"b": {"c": 1, "d": 2}}}, ["a.b.c", "a.b"], {"a": {"b": {"c": 1, "d": 2}}}),
    ({"t": (1, 2)}, ["t"], {"t": (1, 2)}),
    ({"t": (1, 2)}, ["t.x"], {}),
    (R, ["name", "nick"], {"name": "Ann"}),
    ({"owner": R}, ["owner.age"], {"owner": {"age": 7}}),
    ({"": 1, "a": {"": 2, "b": 3}}, ["", "a."], {"": 1, "a": {"": 2}}),
    ({"": {"k": 1, "j": 2}}, [".k"], {"": {"k": 1}}),
    ({1: "int key", "1": "text key"}, ["1"], {"1": "text key"}),
    ({"a": 1, "b": 2}, "ab", {"a": 1, "b": 2}),
    (collections.OrderedDict(a=1, b=2), ["b"], {"b": 2}),
]


@pytest.mark.parametrize("data, fields, expected", FILTER_EXAMPLES)
def test_filter_json_examples(data, fields, expected):
    result = native.filter_json(data, fields)
    assert result == expected and type(result) is type(expected)
    assert result == reference.filter_json(data, fields)


def test_filter_json_keeps_the_inputs_own_values():
    assert native.filter_json(PERSON, ["address"])["address"] is ADDRESS
    result = native.filter_json([PERSON], ["id"])
    assert result[0] is not PERSON and result == [{"id": 1}]


@pytest.mark.parametrize("data", [PERSON, [1], 5, (1, 2), {1, 2}, None, R])
@pytest.mark.parametrize("fields", [[], None, ()])
def test_empty_fields_return_the_data_itself(data, fields):
    assert native.filter_json(data, fields) is data


def test_filter_json_faults():
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        native.filter_json({"a": 1}, [1])
    assert native.filter_json([1, 2], [1]) == []  # never split: no mapping was reached
    with pytest.raises(TypeError):
        native.filter_json({"a": 1}, 5)

    class Failing:
        def __init__(self):
            self.x = 1

        @property
        def broken(self):
            raise LookupError("property failed")

    with pytest.raises(LookupError):
        native.filter_json(Failing(), ["broken"])


def test_a_computed_attribute_is_read_twice():
    reads = []

    class Computed:
        def __init__(self):
            self.plain = 1

        @property
        def value(self):
            reads.append(1)
            return 2

    assert native.filter_json(Computed(), ["value"]) == {"value": 2} and len(reads) == 2


def test_group_fields_by_key_and_filter_value():
    assert native._group_fields_by_key(["a.b", "c", "a.d.e", "a.b", "c.x"]) == {
        "a": (False, ["b", "d.e", "b"]),
        "c": (True, []),
    }
    groups = native._group_fields_by_key(["x.y", "x"])
    assert list(groups) == ["x"] and groups["x"] == (True, []) and type(groups) is dict
    assert native._filter_value("text", ["a"]) is native._NOT_FOUND
    assert native._filter_value("text", []) == "text"
    assert native._filter_value([1, {"a": 2}], ["a"]) == [{"a": 2}]


# ---------------------------------------------------------------- key and path utilities

CAMEL_EXAMPLES = [
    ("helloWorld", "hello_world"), ("APIResponse", "api_response"), ("IOStream", "io_stream"),
    ("getXMLResponseCode", "get_xml_response_code"), ("userID", "user_id"), ("HTML5Parser", "html5_parser"),
    ("Version2Update", "version2_update"), ("ABC", "abc"), ("already_snake", "already_snake"), ("My_Var", "my__var"),
    ("snake_Case", "snake__case"), ("", ""), ("\nAb", "\nab"), ("x\nAb", "x\nab"), ("ÉtéAb", "été_ab"),
    ("ΣίσυφοςAb", "σίσυφος_ab"), ("İAbc", "i̇_abc"),
]


@pytest.mark.parametrize("text, expected", CAMEL_EXAMPLES)
def test_camel_to_snake_case(text, expected):
    assert native.camel_to_snake_case(text) == expected == reference.camel_to_snake_case(text)


@pytest.mark.parametrize("value", [1, b"bytesKey", None])
def test_camel_to_snake_case_refuses_what_re_refuses(value):
    with pytest.raises(TypeError) as native_error:
        native.camel_to_snake_case(value)
    with pytest.raises(TypeError) as reference_error:
        reference.camel_to_snake_case(value)
    assert str(native_error.value) == str(reference_error.value)


def test_convert_keys_to_snake_case():
    inner = {"innerKey": 1}
    data = {"outerKey": [{"listKey": inner}], "tupleKey": ({"keptKey": 1},), "fooBar": 1, "foo_bar": 2}
    result = native.convert_keys_to_snake_case(data)
    assert result == {"outer_key": [{"list_key": {"inner_key": 1}}], "tuple_key": ({"keptKey": 1},), "foo_bar": 2}
    assert list(result) == ["outer_key", "tuple_key", "foo_bar"]
    assert data["outerKey"][0]["listKey"] is inner and inner == {"innerKey": 1}
    assert native.convert_keys_to_snake_case("x") == "x"
    with pytest.raises(TypeError):
        native.convert_keys_to_snake_case({1: "a"})


def test_get_value_and_has_value():
    data = {"present": None}
    assert native.get_value(data, "present") is None and native.get_value(data, "missing") is None
    assert native.has_value(data, "present") and not native.has_value(data, "missing")
    assert not native.has_value(data, "items") and native.get_value(data, "items") is None
    assert native.get_value(R, "name") == "Ann" and native.get_value(R, "nick") is None
    assert native.has_value(R, "age") and not native.has_value(R, "nick")
    assert native.get_value({1: "one"}, 1) == "one"
    with pytest.raises(TypeError):
        native.get_value(R, 1)
    with pytest.raises(TypeError):
        native.has_value(R, 1)


def test_dict_subclasses_answer_through_their_own_methods():
    class Defaulting(dict):
        def get(self, key, default=None):
            return f"default for {key}"

        def __contains__(self, key):
            return key == "virtual"

    data = Defaulting(real=1)
    assert native.get_value(data, "anything") == "default for anything"
    assert native.has_value(data, "virtual") and not native.has_value(data, "real")


def test_objects_posing_as_dicts_count_as_dicts():
    fake = mock.MagicMock(spec=dict)
    fake.get.return_value = "from get"
    assert isinstance(fake, dict)
    assert native.get_value(fake, "k") == reference.get_value(fake, "k") == "from get"


def test_merge_dicts():
    inner = {"y": 2}
    assert native.merge_dicts({"a": {"x": 1}}, {"a": {"y": 2}}) == {"a": {"x": 1, "y": 2}}
    assert native.merge_dicts({"a": {"x": 1}}, {"a": None}) == {"a": None}
    merged = native.merge_dicts({"a": 5}, {"a": inner})
    assert merged == {"a": {"y": 2}} and merged["a"] is inner
    d1, d2 = {"a": {"x": 1}, "b": 1}, {"c": 3, "a": {"z": 0}}
    merged = native.merge_dicts(d1, d2)
    assert list(merged) == ["a", "b", "c"] and d1 == {"a": {"x": 1}, "b": 1} and merged["a"] is not d1["a"]
    assert type(native.merge_dicts(collections.OrderedDict(a=1), {"b": 2})) is collections.OrderedDict
    with pytest.raises(AttributeError):
        native.merge_dicts(5, {})
    with pytest.raises(AttributeError):
        native.merge_dicts({}, 5)


def test_get_value_by_path():
    data = {"users": [{"name": "A"}, {"name": "B"}, {"id": 3}, 7]}
    assert native.get_value_by_path(data, ["users", "name"]) == ["A", "B"]
    assert native.get_value_by_path(data, ["users", "age"]) is None
    assert native.get_value_by_path(data, []) is data
    assert native.get_value_by_path({"a": [{"b": [{"c": 1}]}]}, ["a", "b", "c"]) is None
    assert native.get_value_by_path({"a": R}, ["a", "name"]) is None
    assert native.get_value_by_path({"a": {"b": 1}}, iter(["a", "b"])) == 1


def test_set_value_by_path():
    target = {}
    native.set_value_by_path(target, ["a", "b", "c"], 1)
    assert target == {"a": {"b": {"c": 1}}}
    native.set_value_by_path(target, ("a", "x"), 2)
    assert target == {"a": {"b": {"c": 1}, "x": 2}}
    with pytest.raises(TypeError):
        native.set_value_by_path({"a": 1}, ["a", "b"], 1)
    untouched = {}
    with pytest.raises(IndexError, match="list index out of range"):
        native.set_value_by_path(untouched, [], 1)
    assert untouched == {}
    partial = {}
    with pytest.raises(TypeError):
        native.set_value_by_path(partial, ["a", "b", []], 1)
    assert partial == {"a": {"b": {}}}


class Model(BaseModel):
    name: str
    when: datetime.datetime


class Point(NamedTuple):
    x: int
    y: int


class Empty:
    pass


def test_to_dict():
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)
    assert native.to_dict(None) is None and native.to_dict(True) is True
    assert native.to_dict(Point(1, 2)) == [1, 2]
    assert native.to_dict(when) == "2024-05-06T07:08:09"
    assert native.to_dict(Model(name="m", when=when)) == {"name": "m", "when": "2024-05-06T07:08:09"}
    empty = Empty()
    assert native.to_dict(Record(a=(1, {2}), b=empty)) == {"a": [1, "{2}"], "b": str(empty)}
    for plain in ({1, 2}, datetime.date(2024, 1, 1), uuid.UUID(int=5), Slotted()):
        assert native.to_dict(plain) == str(plain)
    assert type(native.to_dict(collections.OrderedDict(a=1))) is dict


def test_module_surface():
    assert not hasattr(native, "__all__")
    first_lines = {
        "filter_json": "Filter JSON data based on field paths.",
        "camel_to_snake_case": "Convert a camelCase string to snake_case.",
        "merge_dicts": "Deep merge two dictionaries.",
        "set_value_by_path": "Set a value in a nested dictionary using a path list.",
    }
    assert {name: getattr(native, name).__doc__.splitlines()[0] for name in first_lines} == first_lines


# ---------------------------------------------------------------- self-referencing data


@pytest.mark.parametrize(
    "call",
    [
        lambda loop: native.to_dict(loop),
        lambda loop: native.convert_keys_to_snake_case(loop),
        lambda loop: native.merge_dicts(loop, loop),
        lambda loop: native.filter_json(loop, ["a" + ".a" * 5000]),
    ],
)
def test_self_referencing_data_ends_in_recursion_error(call):
    loop = {"a": None}
    loop["a"] = loop
    with pytest.raises(RecursionError):
        call(loop)


def test_recursion_follows_the_hosts_limit():
    def nested(depth):
        data = {}
        for _ in range(depth):
            data = {"k": data}
        return data

    limit = sys.getrecursionlimit()
    assert native.to_dict(nested(limit // 2)) == nested(limit // 2)
    with pytest.raises(RecursionError):
        native.to_dict(nested(limit + 10))


# ---------------------------------------------------------------- differential tests

WORDS = ["a", "b", "id", "userID", "HTTPServer", "x_y", "", "Ab", "ÄbcDef", "ǅx", "\n", "0", "1"]
CHARS = "aAbBzZ09_-.\n É ßİΣς ǅ\U0001f600"


def random_text(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randrange(0, 12)))


def random_data(rng, depth=0):
    roll = rng.random()
    if depth > 3 or roll < 0.3:
        return rng.choice([None, 0, 1.5, True, "s", (1, 2), {3}, R, Record(), datetime.datetime(2020, 1, 1)])
    if roll < 0.55:
        return [random_data(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    if roll < 0.6:
        return Record(**{rng.choice(["a", "b", "name"]): random_data(rng, depth + 1) for _ in range(rng.randrange(0, 3))})
    return {rng.choice(WORDS): random_data(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def random_path(rng):
    return ".".join(rng.choice(WORDS[:6] + ["name"]) for _ in range(rng.randrange(1, 4)))


def outcome(function, *args):
    try:
        return "ok", function(*args)
    except Exception as error:  # the error is part of the result
        return type(error).__name__, str(error)


def test_camel_to_snake_case_equals_pythons_on_generated_text():
    rng = random.Random(1234)
    for _ in range(20000):
        text = random_text(rng)
        assert native.camel_to_snake_case(text) == reference.camel_to_snake_case(text), repr(text)


@pytest.mark.parametrize("seed", range(4))
def test_the_native_functions_equal_their_python_equivalents_on_generated_data(seed):
    rng = random.Random(seed)
    for _ in range(1500):
        data, other = random_data(rng), random_data(rng)
        fields = [random_path(rng) for _ in range(rng.randrange(0, 4))]
        path = random_path(rng).split(".")
        for name, args in [
            ("filter_json", (data, fields)),
            ("convert_keys_to_snake_case", (data,)),
            ("to_dict", (data,)),
            ("get_value_by_path", (data, path)),
            ("merge_dicts", (data, other)),
            ("get_value", (data, path[0])),
            ("has_value", (data, path[0])),
        ]:
            expected = outcome(getattr(reference, name), *args)
            assert outcome(getattr(native, name), *args) == expected, (name, args)
        target, copy = {"a": {}}, {"a": {}}
        assert outcome(native.set_value_by_path, target, path, 1) == outcome(reference.set_value_by_path, copy, path, 1)
        assert target == copy


# ---------------------------------------------------------------- hostile input
#
# Keys whose hash collides with a text key make a plain dict lookup run their
# `__eq__`, which may change or free whatever the native code is walking.


def fresh_text(name):
    """A string that only its holder keeps alive (literals live as long as the code)."""
    return "".join([name, "-", str(uuid.uuid4())])


class Colliding:
    """A key with the hash of `text` whose comparison runs `action`."""

    def __init__(self, text, action):
        self.hash, self.action = hash(text), action

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.action()
        return False


@pytest.mark.parametrize("make_path", [list, tuple])
def test_set_value_by_path_survives_a_key_that_rewrites_the_path(make_path):
    def run(function):
        path = [fresh_text("first"), "last"]
        first_hash = hash(path[0])

        def rewrite():
            if isinstance(path, list) and len(path) < 6:
                path[0] = fresh_text("replaced")  # frees the first key
                path.append("appended")

        target = {Colliding(path[0], rewrite): 0}
        path = make_path(path) if make_path is tuple else path
        function(target, path, 1)
        return [(type(k).__name__, hash(k) == first_hash, v) for k, v in target.items()]

    assert run(native.set_value_by_path) == run(reference.set_value_by_path)


def test_get_value_by_path_survives_a_key_that_empties_the_list():
    def run(function):
        part = fresh_text("part")
        records = []
        records.extend({Colliding(part, records.clear): i, "other": i} for i in range(3))
        return function({"records": records}, ["records", part])

    assert run(native.get_value_by_path) == run(reference.get_value_by_path) is None


def test_merge_dicts_survives_a_key_that_empties_the_other_dict():
    def run(function):
        key = fresh_text("key")
        d2 = {key: {"x": 1}, "b": 2}
        d1 = {Colliding(key, d2.clear): 0}
        try:
            return "ok", sorted(map(repr, function(d1, d2).values()))
        except RuntimeError as error:
            return "error", str(error)

    assert run(native.merge_dicts) == run(reference.merge_dicts)


class Parts:
    """What `split` returns for `OddPath`: indexable, without a length."""

    def __getitem__(self, index):
        return ["a", "b"][index]


class OddPath(str):
    def split(self, *args):
        return Parts()


def test_filter_json_with_a_split_result_without_length():
    for function in (native.filter_json, reference.filter_json):
        with pytest.raises(TypeError, match="object of type 'Parts' has no len()"):
            function({"a": {"b": 1}}, [OddPath("a.b")])


def test_failed_allocations_become_python_errors(run_python):
    # Each allocation in turn fails once: every call ends in its result or in a
    # Python exception, never in a crash or a SystemError.
    process = run_python(
        """
        import _testcapi
        import vexa_core.helpers.json as native

        class Record:
            def __init__(self):
                self.name = "Ann"

        class Path:
            def __getitem__(self, index):
                return ["a", "b", "c"][index]

        calls = [
            (native.filter_json, {"a": {"b": 1, "c": 2}, "d": [1, {"b": 3}]}, ["a.b", "d.b", "a"]),
            (native.filter_json, Record(), ["name.first", "name"]),
            (native.camel_to_snake_case, "someCamelCaseText"),
            (native.camel_to_snake_case, "someCamelCaseText\u00c9t\u00e9"),
            (native.convert_keys_to_snake_case, {"aKey": [{"bKey": 1}]}),
            (native.merge_dicts, {"a": {"x": 1}}, {"a": {"y": 2}, "b": 3}),
            (native.get_value_by_path, {"a": [{"b": 1}, {"b": 2}]}, ["a", "b"]),
            (native.set_value_by_path, {}, ["a", "b", "c"], 1),
            (native.set_value_by_path, {}, Path(), 1),
            (native.to_dict, {"a": [Record(), (1, 2)]}),
        ]
        for function, *args in calls:
            for failing in range(300):
                _testcapi.set_nomemory(failing, failing + 1)
                try:
                    function(*args)
                except SystemError:
                    raise
                except Exception:
                    pass
                finally:
                    _testcapi.remove_mem_hooks()
        print("done")
        """
    )
    assert process.stdout.strip() == "done"
