"""Generated input against the JSON utilities, the base64 helpers, ConfigService and
the regex log handler's pattern objects.

Well-behaved data must give what the plain-Python equivalents under reference/ give.
Hostile data (containers whose methods change or break what is being walked, keys
whose `__eq__` and `__hash__` do the same, colliding hashes, text with odd methods,
self-reference, deep nesting) may end in any Python exception, never in a crash or
a sanitizer report.

The sanitizer run of CI runs many cases (VEXA_FUZZ_CASES); the plain run a few. The
seed is fixed (VEXA_FUZZ_SEED), so a failing case can be run again by its number.
"""

import copy
import functools
import os
import random
import sys
from collections import UserList, UserString, deque

import pytest

from reference import json_reference
from reference import pii_reference
from reference import services_reference
import vexa_core.helpers.json as native_json
from vexa_core.authentication.common import base64_helper
from vexa_core.logger.regex_pii_logger_handler import RegexLoggerHandler
from vexa_core.services import ConfigService

CASES = int(os.environ.get("VEXA_FUZZ_CASES", "200"))
SEED = int(os.environ.get("VEXA_FUZZ_SEED", "20261214"))
CHUNKS = 8  # test functions per kind, so that progress shows and a failure names its range

WORDS = ["a", "b", "id", "userId", "HTTPCode", "", "x.y", "é", "\udcff", "a.b.c"]
JSON_FUNCTIONS = [
    "filter_json", "convert_keys_to_snake_case", "to_dict", "get_value_by_path", "merge_dicts", "get_value",
    "has_value", "camel_to_snake_case", "set_value_by_path",
]


def outcome(function, *args):
    try:
        return "ok", function(*args)
    except Exception as error:  # the error is part of the result
        return type(error).__name__, str(error)


# ---------------------------------------------------------------- well-behaved data


def plain_data(rng, depth=0):
    roll = rng.random()
    if depth > 4 or roll < 0.3:
        return rng.choice([None, 0, -1, 2.5, True, "s", "é", (1, "t"), rng.choice(WORDS)])
    if roll < 0.55:
        return [plain_data(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    return {rng.choice(WORDS): plain_data(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def plain_path(rng):
    return [rng.choice(WORDS) for _ in range(rng.randrange(0, 4))]


def json_calls(rng, data, other, path, fields, text):
    return [
        ("filter_json", (data, fields)),
        ("convert_keys_to_snake_case", (data,)),
        ("to_dict", (data,)),
        ("get_value_by_path", (data, path)),
        ("merge_dicts", (data, other)),
        ("get_value", (data, text)),
        ("has_value", (data, text)),
        ("camel_to_snake_case", (text,)),
    ]


# ---------------------------------------------------------------- hostile data


class World:
    """The containers of one case, which hostile objects change while they are walked."""

    def __init__(self, rng):
        self.rng = rng
        self.containers = []
        self.words = []  # texts equal to the path's keys (by position), not the same objects
        self.budget = 40  # actions in all, so that every case ends
        self.stack = []  # the containers being made, outermost first

    def fresh(self, word=None):
        """New text that only its holder keeps alive (so that replacing it frees it)."""
        return "".join([word if word is not None else self.word(), "-", str(self.rng.randrange(99))])

    def word(self, depth=None):
        """Often the key that a walk along the path meets at this depth, else a common one."""
        if self.words and self.rng.random() < 0.7:
            if depth is not None and depth < len(self.words) and self.rng.random() < 0.8:
                return self.words[depth]
            return self.rng.choice(self.words)
        return self.rng.choice(WORDS)

    def track(self, container):
        self.containers.append(container)
        return container

    def target(self):
        """A container that the walks go through: the path, one that encloses the caller, any."""
        roll = self.rng.random()
        if roll < 0.3 and self.containers:
            return self.containers[0]  # the path
        if roll < 0.7 and self.stack:
            return self.rng.choice(self.stack)
        return None

    def act(self, target=None):
        if self.budget <= 0 or not self.containers:
            return
        self.budget -= 1
        rng = self.rng
        if target is None:
            target = self.containers[0] if rng.random() < 0.3 else rng.choice(self.containers)  # [0]: the path
        roll = rng.random()
        if roll < 0.1:
            raise LookupError("hostile")
        if isinstance(target, dict):
            if roll < 0.4:
                dict.clear(target)
            elif roll < 0.7:
                dict.__setitem__(target, rng.choice(WORDS) + str(rng.random()), rng.choice(self.containers))
            elif len(target):
                dict.pop(target, next(iter(dict.keys(target))))
        elif isinstance(target, list):
            if roll < 0.4:
                list.clear(target)
            elif roll < 0.7:
                list.append(target, rng.choice(self.containers))
            elif len(target):
                list.__setitem__(target, rng.randrange(len(target)), self.fresh())


def hostile_types(world):
    def acting(result):
        def method(self, *args, **kwargs):
            world.act()
            return result(self, *args, **kwargs)

        return method

    class HostileDict(dict):
        __getitem__ = acting(dict.__getitem__)
        __iter__ = acting(dict.__iter__)
        __len__ = acting(dict.__len__)
        __contains__ = acting(dict.__contains__)
        get = acting(dict.get)
        items = acting(dict.items)
        keys = acting(dict.keys)
        copy = acting(dict.copy)

    class HostileList(list):
        __getitem__ = acting(list.__getitem__)
        __iter__ = acting(list.__iter__)
        __len__ = acting(list.__len__)
        copy = acting(list.copy)

    class Key:
        """A key with a chosen hash (often a text key's) whose comparison acts."""

        def __init__(self, hash_value, equal):
            self.hash_value, self.equal, self.target = hash_value, equal, world.target()

        def __hash__(self):
            world.act()
            return self.hash_value

        def __eq__(self, other):
            world.act(self.target)
            return self.equal

    class Parts:
        def __getitem__(self, index):
            world.act()
            return ["a", "b"][index]

    class OddText(str):
        def split(self, *args):
            world.act()
            return world.rng.choice([Parts(), ["a"], ("a", "b", "c"), 5, None, iter(["a", "b"])])

        def strip(self, *args):
            world.act()
            return world.rng.choice(["x", 5, None])

        def lower(self):
            world.act()
            return world.rng.choice(["true", 1, None, OddText("off")])

        def encode(self, *args):
            world.act()
            return world.rng.choice([b"x", "x", None])

        def __str__(self):
            world.act()
            return world.rng.choice(["text", OddText("odd"), 5])

        def __len__(self):
            world.act()
            return world.rng.choice([0, 3, -1, 2**70])

        def __add__(self, other):
            world.act()
            return world.rng.choice([b"YWJj", "YWJj", 5, OddText("YQ")])

        def __hash__(self):
            world.act()
            return str.__hash__(self)

        def __eq__(self, other):
            world.act()
            return str.__eq__(self, other)

        def __format__(self, spec):
            world.act()
            return "formatted"

    class Attributes:
        pass

    return HostileDict, HostileList, Key, OddText, Attributes


def hostile_data(rng, world, types, depth=0):
    HostileDict, HostileList, Key, OddText, Attributes = types
    roll = rng.random()
    if depth == 0:
        roll = 0.3 + roll * 0.7  # a container
    if depth > 5 or roll < 0.2:
        return rng.choice([None, 1, "s", OddText(rng.choice(WORDS)), (1, 2), rng.choice(WORDS)])
    if depth < 3 and roll < 0.25 and world.containers:
        return rng.choice(world.containers)  # self-reference
    if roll < 0.45:
        items = world.track(HostileList() if rng.random() < 0.35 else [])
        world.stack.append(items)
        for _ in range(rng.randrange(0, 4)):
            list.append(items, hostile_data(rng, world, types, depth + 1))
        world.stack.pop()
        return items
    if roll < 0.55:
        obj = Attributes()
        obj.__dict__.update({rng.choice(WORDS): hostile_data(rng, world, types, depth + 1) for _ in range(2)})
        return obj
    mapping = HostileDict() if rng.random() < 0.35 else {}
    world.track(mapping)
    world.stack.append(mapping)
    for _ in range(rng.randrange(0, 5)):
        word = world.word(depth)
        key = rng.choice([word, world.fresh(), OddText(word), Key(hash(word), rng.random() < 0.3),
                          Key(hash(word), False), Key(rng.randrange(8), False)])
        try:
            mapping[key] = hostile_data(rng, world, types, depth + 1)
        except Exception:
            pass
    world.stack.pop()
    return mapping


def hostile_path(rng, world, types):
    """Mostly fresh text; the data made after it holds equal keys and keys of the same hash."""
    HostileDict, HostileList, Key, OddText, Attributes = types
    parts = [rng.choice([world.fresh(), world.fresh(), world.fresh(), rng.choice(WORDS), OddText(rng.choice(WORDS)),
                         Key(hash(world.word()), False)]) for _ in range(rng.randrange(0, 4))]
    world.words.extend(part[:1] + part[1:] if type(part) is str else rng.choice(WORDS) for part in parts)
    return world.track(rng.choice([list, list, tuple, HostileList])(parts))


def deep(depth, wrap):
    data = {}
    for _ in range(depth):
        data = {"a": wrap(data)}
    return data


# ---------------------------------------------------------------- the tests


@pytest.fixture(autouse=True)
def shallow_recursion():
    """Self-referencing data ends sooner (and as surely) under a lower limit."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(250)
    yield
    sys.setrecursionlimit(limit)


def chunk(index):
    return range(index * CASES // CHUNKS, (index + 1) * CASES // CHUNKS)


@pytest.mark.parametrize("part", range(CHUNKS))
def test_well_behaved_data_gives_what_python_gives(part):
    for case in chunk(part):
        rng = random.Random(f"{SEED}-plain-{case}")
        data, other = plain_data(rng), plain_data(rng)
        path = plain_path(rng)
        fields = [".".join(plain_path(rng)) for _ in range(rng.randrange(0, 4))]
        text = rng.choice(WORDS)
        for name, args in json_calls(rng, data, other, path, fields, text):
            expected = outcome(getattr(json_reference, name), *args)
            assert outcome(getattr(native_json, name), *args) == expected, (case, name, args)
        target, reference_target = copy.deepcopy(data), copy.deepcopy(data)
        assert outcome(native_json.set_value_by_path, target, path, 1) == outcome(
            json_reference.set_value_by_path, reference_target, path, 1
        ), (case, data, path)
        assert target == reference_target, case
        value = rng.choice([text, data, "".join(rng.choice("ab-_+/=*é ") for _ in range(rng.randrange(0, 12)))])
        expected = outcome(services_reference.encode_base64, value)
        assert outcome(base64_helper.encode_base64, value) == expected, (case, value)
        encoded = rng.choice([expected[1], str(value)])
        assert outcome(base64_helper.decode_base64, encoded) == outcome(services_reference.decode_base64, encoded), (
            case,
            encoded,
        )


@pytest.mark.parametrize("part", range(CHUNKS))
def test_hostile_data_ends_in_a_result_or_a_python_exception(part):
    for case in chunk(part):
        rng = random.Random(f"{SEED}-hostile-{case}")
        world = World(rng)
        types = hostile_types(world)
        OddText = types[3]
        path = hostile_path(rng, world, types)
        data, other = hostile_data(rng, world, types), hostile_data(rng, world, types)
        fields = world.track([rng.choice([".".join(plain_path(rng)), OddText("a.b"), OddText(rng.choice(WORDS)), 5])
                              for _ in range(rng.randrange(0, 4))])
        text = rng.choice([rng.choice(WORDS), OddText(rng.choice(WORDS)), 5, None])
        calls = json_calls(rng, data, other, path, fields, text) + [
            ("set_value_by_path", (data, path, other)),
            ("filter_json", (other, path)),
        ]
        rng.shuffle(calls)
        for name, args in calls:
            world.budget = 40
            outcome(getattr(native_json, name), *args)
        for function in (base64_helper.encode_base64, base64_helper.decode_base64):
            world.budget = 40
            outcome(function, text)
            outcome(function, OddText("YWJj"))


def test_deep_and_self_referencing_data_end_in_recursion_error():
    limit = sys.getrecursionlimit()
    loop = {"a": None}
    loop["a"] = [loop]
    fields = ["a" + ".a" * (limit + 20)]
    for data in (deep(limit + 10, lambda inner: [inner]), deep(limit + 10, dict), loop):
        for function, args in [
            (native_json.to_dict, (data,)),
            (native_json.convert_keys_to_snake_case, (data,)),
            (native_json.filter_json, (data, fields)),
        ]:
            with pytest.raises(RecursionError):
                function(*args)
    with pytest.raises(RecursionError):
        native_json.merge_dicts(deep(limit + 10, dict), deep(limit + 10, dict))


@pytest.mark.parametrize("part", range(CHUNKS))
def test_configuration_with_hostile_keys_and_environments(part, monkeypatch):
    for case in chunk(part):
        rng = random.Random(f"{SEED}-config-{case}")
        world = World(rng)
        types = hostile_types(world)
        HostileDict, HostileList, Key, OddText, Attributes = types
        environ = HostileDict({"VEXA_FUZZ_A": OddText("yes, no"), "VEXA_FUZZ_B": "1", Key(hash("VEXA_FUZZ_C"), True): "x"})
        world.track(environ)
        monkeypatch.setattr(os, "environ", rng.choice([environ, os.environ]))
        keys = ["VEXA_FUZZ_A", "VEXA_FUZZ_B", "VEXA_FUZZ_C", OddText("VEXA_FUZZ_A"), "\udcff", "\ud800", 5, None]
        for _ in range(6):
            key = rng.choice(keys)
            for name in ("get_string", "get_int", "get_float", "get_bool", "require"):
                outcome(getattr(ConfigService, name), key)
            outcome(ConfigService.get_list, key, rng.choice([",", None, OddText(","), 5]))
            outcome(ConfigService.require_as, key, rng.choice([int, bool, float, str, OddText, len, Key]))
        monkeypatch.undo()


CONFIG_VALUES = ["", "1", " 42 ", "-7", "1_000", "2.5", "1e3", "-inf", "abc", "TRUE", "Yes", "on", "0", "oFF", "no",
                 " true", "a, b ,c", "a,,b", "\u00e9t\u00e9", "\u2003x\u00a0", "\udcff", "x\ty z"]


@pytest.mark.parametrize("part", range(CHUNKS))
def test_configuration_gives_what_python_gives(part, clean_environ):
    keys = [f"VEXA_FUZZ_{i}" for i in range(4)]
    for case in chunk(part):
        rng = random.Random(f"{SEED}-environ-{case}")
        for key in keys:
            value = rng.choice(CONFIG_VALUES + [None])
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        key = rng.choice(keys + ["VEXA_FUZZ_\udcff", "VEXA_FUZZ_\ud800"])
        default = rng.choice([None, "d", 0])
        reference = services_reference.ConfigService
        for name in ("get_string", "get_int", "get_float", "get_bool"):
            assert outcome(getattr(ConfigService, name), key, default) == outcome(getattr(reference, name), key, default)
        separator = rng.choice([",", None, " ", ", "])
        assert outcome(ConfigService.get_list, key, separator) == outcome(reference.get_list, key, separator)
        assert outcome(ConfigService.require, key) == outcome(reference.require, key)
        converter = rng.choice([int, float, bool, str, functools.partial(int, base=16)])
        assert outcome(ConfigService.require_as, key, converter) == outcome(reference.require_as, key, converter), (
            case,
            key,
            converter,
        )


# ---------------------------------------------------------------- a host's pattern objects

PII_LINES = [
    "nik 3201010101010001 npwp 12.345.678.9-012.345 call 081234567890 mail ab@cd.io",
    "x@a.com.y@b.org, +62 812-3456-7890 and ab@cd.io",
    "ab@c.ab@c.ab 0812345670812 3201010101010001x",
    "",
]
PII_VALUES = ["ab@cd.io", "3201010101010001", "081234567890", "12.345.678.9-012.345", "a", "", "\udcff"]
PATTERN_ATTRIBUTES = ["REGEX_KTP", "REGEX_NPWP", "REGEX_EMAIL_ADDRESS"]
MASK_METHODS = ["mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address",
                "process_message_using_regex"]


class FoundPattern:
    """A host's pattern object: `findall` hands back what `make` builds, afresh each time."""

    def __init__(self, make):
        self.make = make

    def findall(self, text):
        return self.make()


def plain_findall_result(rng):
    """A findall result of any shape Python's `for` accepts (or refuses), with matches of any kind."""
    def item():
        text = rng.choice(PII_VALUES)
        return rng.choice([text, text, (text, "01"), [text], (), 5, None, b"ab", {0: text}, UserString(text)])

    items = [item() for _ in range(rng.randrange(0, 5))]
    shape = rng.choice([list, tuple, iter, lambda i: (x for x in i), deque, UserList, dict.fromkeys,
                        lambda i: None, lambda i: 7])
    return lambda: shape(list(items))


def library_or_host_pattern(rng, make_result):
    library = [RegexLoggerHandler.REGEX_KTP, RegexLoggerHandler.REGEX_NPWP, RegexLoggerHandler.REGEX_EMAIL_ADDRESS,
               *RegexLoggerHandler.REGEX_PHONE_NUMBER]
    return rng.choice(library) if rng.random() < 0.3 else FoundPattern(make_result(rng))


@pytest.mark.parametrize("part", range(CHUNKS))
def test_pattern_objects_of_a_host_give_what_python_gives(part):
    for case in chunk(part):
        rng = random.Random(f"{SEED}-patterns-{case}")
        native, python = RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)
        for attribute in PATTERN_ATTRIBUTES:
            if rng.random() < 0.7:
                pattern = library_or_host_pattern(rng, plain_findall_result)
                setattr(native, attribute, pattern)
                setattr(python, attribute, pattern)
        if rng.random() < 0.7:
            phones = [library_or_host_pattern(rng, plain_findall_result) for _ in range(rng.randrange(0, 3))]
            native.REGEX_PHONE_NUMBER = python.REGEX_PHONE_NUMBER = rng.choice([list, tuple, deque])(phones)
        line = rng.choice(PII_LINES)
        for name in MASK_METHODS:
            assert outcome(getattr(native, name), line) == outcome(getattr(python, name), line), (case, name)


@pytest.mark.parametrize("part", range(CHUNKS))
def test_hostile_pattern_objects_end_in_a_result_or_a_python_exception(part):
    for case in chunk(part):
        rng = random.Random(f"{SEED}-hostile-patterns-{case}")
        world = World(rng)
        HostileDict, HostileList, Key, OddText, Attributes = hostile_types(world)

        class Value(str):
            """A matched text (or the text itself) whose slicing, joining and replacing
            act on the world and may answer anything."""

            def __getitem__(self, index):
                world.act()
                return rng.choice([str.__getitem__(self, index), Value("ab"), 5, None, b"x"])

            def __add__(self, other):
                world.act()
                return rng.choice([Value("xy"), "xy", 5])

            def replace(self, old, new):
                world.act()
                return rng.choice([Value("a" + str.__str__(self)), "plain", 5, None])

        def hostile_result(rng):
            def item():
                text = rng.choice(PII_VALUES)
                return rng.choice([text, Value(text), (Value(text), "01"), world.track([text]), Value(""),
                                   OddText(text), 5, None, world.track({0: text})])

            # Kept in the world, so that acting empties, grows or overwrites them while they are read.
            kept = world.track(rng.choice([list, HostileList])(item() for _ in range(rng.randrange(0, 6))))
            shapes = [lambda: kept, lambda: iter(kept), lambda: (x for x in kept), lambda: tuple(kept),
                      lambda: world.track([item() for _ in range(3)])]
            return lambda: (world.act(), rng.choice(shapes)())[1]

        handler = rng.choice([RegexLoggerHandler, type("Host", (RegexLoggerHandler,), {})])(True)
        for attribute in PATTERN_ATTRIBUTES:
            if rng.random() < 0.8:
                setattr(handler, attribute, library_or_host_pattern(rng, hostile_result))
        phones = world.track([library_or_host_pattern(rng, hostile_result) for _ in range(rng.randrange(0, 3))])
        handler.REGEX_PHONE_NUMBER = rng.choice([phones, iter(phones), HostileList(phones)])
        for name in MASK_METHODS:
            world.budget = 40
            line = rng.choice(PII_LINES)
            outcome(getattr(handler, name), rng.choice([line, Value(line), OddText(line), 5]))
