"""The library leaves the standard library's private state alone: it enters none of
its types in `copy`'s tables, and the UUIDs it returns are made by `uuid.UUID`'s
own constructor, equal in every observable way to `uuid.UUID(str(u))`."""

import contextlib
import copy
import importlib
import pickle
import pkgutil
import uuid
import weakref

import pytest

import vexa_core
import vexa_core.plugin.manager
from reference.python_stack import encode_base64
from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.user.helper.helper import UserHelper


def _library_modules():
    names = [info.name for info in pkgutil.walk_packages(vexa_core.__path__, "vexa_core.")]
    return [vexa_core] + [importlib.import_module(name) for name in names]


def test_no_type_of_the_library_enters_copys_tables():
    function_type = type(vexa_core.plugin.manager.PluginManager.register_plugin)
    copied = []
    for module in _library_modules():
        for value in list(vars(module).values()):
            if isinstance(value, type) and value.__module__.startswith("vexa_core"):
                copied += [value] + [member for member in vars(value).values() if type(member) is function_type]
            elif type(value) is function_type:
                copied.append(value)
    assert len(copied) > 100
    for value in copied:  # functions, methods, coroutine functions and classes: each is its own copy
        assert copy.copy(value) is value and copy.deepcopy(value) is value
        assert copy.deepcopy({"v": [value]})["v"][0] is value
    for table in (copy._copy_dispatch, copy._deepcopy_dispatch):
        assert [kind for kind in table if kind.__module__.startswith("vexa_core")] == []


@contextlib.contextmanager
def constructed():
    """The UUIDs that `uuid.UUID`'s own `__init__` makes while the block runs (the
    standard type keeps no count of its own: a host may wrap it just so)."""
    made = []
    original = uuid.UUID.__init__

    def init(self, *args, **keywords):
        original(self, *args, **keywords)
        made.append(self)

    uuid.UUID.__init__ = init
    try:
        yield made
    finally:
        uuid.UUID.__init__ = original


def facts(value):
    """What a host can observe of a UUID."""

    def outcome(action):
        try:
            return action()
        except Exception as error:
            return type(error), str(error)

    return (type(value), value, hash(value), str(value), repr(value), value.int, value.is_safe,
            value.__getstate__(), [pickle.dumps(value, protocol) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)],
            pickle.loads(pickle.dumps(value)), copy.copy(value), copy.deepcopy(value), hasattr(value, "__dict__"),
            outcome(lambda: setattr(value, "int", 0)), outcome(lambda: object.__setattr__(value, "other", 0)),
            weakref.ref(value)() is value, value.is_safe is uuid.SafeUUID.unknown)


def made_as_the_standard_type_makes_it(value, made):
    assert any(each is value for each in made)
    assert facts(value) == facts(uuid.UUID(str(value)))


ID = uuid.UUID("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")


@pytest.mark.parametrize("id_text", [str(ID), ID.hex, ID.hex.upper(), "{" + str(ID) + "}", "urn:uuid:" + str(ID),
                                     " " + ID.hex[1:], "0x" + ID.hex[2:]],
                         ids=["canonical", "bare", "upper case", "braces", "URN", "white space", "0x"])
@pytest.mark.parametrize("parse", [
    pytest.param(lambda key: ClientHelper().to_client(ClientHelper.API_KEY_PREFIX + key).id, id="client key"),
    pytest.param(lambda key: UserHelper().to_user(UserHelper.SECRET_PREFIX + key).id, id="user key"),
])
def test_the_uuids_of_keys_are_made_by_the_standard_constructor(parse, id_text):
    with constructed() as made:
        value = parse(".".join([encode_base64(id_text), encode_base64("name"), "secret"]))
    assert value == uuid.UUID(id_text)
    made_as_the_standard_type_makes_it(value, made)
