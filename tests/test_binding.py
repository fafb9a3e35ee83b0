"""How the library's C++ functions, methods and coroutines look to Python."""

import asyncio
import gc
import inspect
import weakref

import pytest

from vexa_core import ConfigService, Plugin, PluginHandler, PluginManager
from vexa_core.exception.base import NotFoundException, VexaException
from vexa_core.plugin.registry import ServiceRegistry


def test_methods_carry_the_metadata_of_a_def():
    method = PluginManager.register_plugin
    assert method.__name__ == "register_plugin"
    assert method.__qualname__ == "PluginManager.register_plugin"
    assert method.__module__ == "vexa_core.plugin.manager"
    assert method.__doc__.startswith("Register a plugin class")
    assert method.__globals__ is __import__("vexa_core.plugin.manager", fromlist=["x"]).__dict__
    assert repr(method).startswith("<function PluginManager.register_plugin at 0x")


def test_methods_bind_like_functions(key):
    class Handler(PluginHandler):
        create_injections = classmethod(lambda cls, instance: {})
        initialize_plugin = classmethod(lambda cls, instance, plugin: None)

    manager = PluginManager(handlers=[Handler()], key_instance=key)
    bound = manager.get_plugin
    assert inspect.ismethod(bound) and bound.__func__ is PluginManager.get_plugin and bound.__self__ is manager
    assert PluginManager.__dict__["get_plugin"].__get__(None, PluginManager) is PluginManager.get_plugin
    assert str(inspect.signature(bound)) == "(name: str) -> Optional[vexa_core.plugin.plugin.Plugin]"


def test_function_attributes_can_be_set():
    function = ServiceRegistry.get
    function.__wrapped__ = ServiceRegistry.register
    try:
        assert inspect.unwrap(function) is ServiceRegistry.register
        assert function.__dict__["__wrapped__"] is ServiceRegistry.register
    finally:
        del function.__wrapped__
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        function.__name__ = 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: VexaException("m"), "VexaException.__init__() missing 1 required keyword-only argument: 'status_code'"),
        (lambda: VexaException("m", 500), "VexaException.__init__() takes 2 positional arguments but 3 were given"),
        (lambda: VexaException(), "VexaException.__init__() missing 1 required positional argument: 'message'"),
        (lambda: NotFoundException("m", status_code=1), "NotFoundException.__init__() got an unexpected keyword argument 'status_code'"),
        (lambda: NotFoundException("a", "b"), "NotFoundException.__init__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: ConfigService.get_int(key="A", key2=1), "ConfigService.get_int() got an unexpected keyword argument 'key2'"),
        (lambda: ConfigService.get_int("A", key="A"), "ConfigService.get_int() got multiple values for argument 'key'"),
        (lambda: ServiceRegistry.register(), "ServiceRegistry.register() missing 3 required positional arguments: 'self', 'service_type', and 'instance'"),
    ],
)
def test_bad_calls_raise_pythons_type_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_coroutine_functions_are_recognised():
    assert asyncio.iscoroutinefunction(PluginManager.aregister_plugin)
    assert inspect.iscoroutinefunction(PluginHandler.ainitialize_plugin)
    assert not asyncio.iscoroutinefunction(PluginManager.register_plugin)
    assert not hasattr(PluginManager.register_plugin, "_is_coroutine_marker")


class _Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        instance.seen.append(plugin)

    def __init__(self):
        self.seen = []


def test_coroutine_objects_follow_the_coroutine_protocol():
    handler = _Handler()
    coroutine = PluginHandler.ainitialize_plugin.__func__(_Handler, handler, "p")
    assert asyncio.iscoroutine(coroutine) and inspect.iscoroutine(coroutine)
    assert coroutine.__qualname__ == "PluginHandler.ainitialize_plugin"
    assert handler.seen == []  # nothing runs before the first send
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coroutine.send(1)
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    assert stop.value.value is None and handler.seen == ["p"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


def test_throw_and_close_before_the_first_send_end_the_coroutine():
    handler = _Handler()
    thrown = PluginHandler.ainitialize_plugin(handler, "p")
    with pytest.raises(KeyError):
        thrown.throw(KeyError("x"))
    closed = PluginHandler.ainitialize_plugin(handler, "p")
    closed.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        closed.send(None)
    assert handler.seen == []


def test_a_coroutine_never_awaited_warns_like_pythons_own():
    handler = _Handler()
    with pytest.warns(RuntimeWarning, match="coroutine 'PluginHandler.ainitialize_plugin' was never awaited"):
        PluginHandler.ainitialize_plugin(handler, "p")
        gc.collect()
    assert handler.seen == []


def test_nested_functions_and_their_closures_are_collected():
    class Handler(PluginHandler):
        pass

    decorator = Plugin.for_handler(Handler)
    assert decorator.__qualname__ == "Plugin.for_handler.<locals>.decorator"
    reference = weakref.ref(Handler)
    del Handler, decorator
    gc.collect()
    assert reference() is None


# ---------------------------------------------------------------- weak references, as to a def


def _fresh_functions():
    """Library functions that nothing else holds: a nested function and a pair of
    tracing wrappers, the second a coroutine function."""
    from vexa_core.telemetry.opentelemetry.instrument.functions import VEXAFunctionsInstrumentor

    sync, asynchronous = VEXAFunctionsInstrumentor()._create_trace_wrapper_method(10)
    assert inspect.iscoroutinefunction(asynchronous) and not inspect.iscoroutinefunction(sync)
    return [Plugin.for_handler(_Handler), sync, asynchronous]


def test_functions_and_methods_are_weakly_referenced_as_a_def_is(key):
    def plain():
        pass

    manager = PluginManager(handlers=[_Handler()], key_instance=key)
    for function in (PluginManager.register_plugin, PluginManager.aregister_plugin, ServiceRegistry.get, *_fresh_functions()):
        reference = weakref.ref(function)
        assert reference() is function and weakref.ref(function) is reference
        assert any(each is reference for each in weakref.getweakrefs(function))
        assert hasattr(function, "__weakref__") is hasattr(plain, "__weakref__")
    for method in (manager.register_plugin, manager.aregister_plugin, Plugin.for_handler):  # bound to an object, to a class
        assert inspect.ismethod(method) and weakref.WeakMethod(method)() == method


def test_weak_collections_hold_library_functions_until_they_are_collected():
    functions = _fresh_functions()
    keys, members, values = weakref.WeakKeyDictionary(), weakref.WeakSet(), weakref.WeakValueDictionary()
    for index, function in enumerate(functions):
        keys[function], values[index] = index, function
        members.add(function)
    assert sorted(keys.values()) == [0, 1, 2] and len(members) == 3 and set(values.values()) == set(functions)
    del function, functions
    gc.collect()
    assert (len(keys), len(members), len(values)) == (0, 0, 0)


def test_a_weak_reference_dies_with_its_function_and_calls_back():
    called = []
    references = [weakref.ref(function, called.append) for function in _fresh_functions()]
    assert [reference() for reference in references] == [None] * 3
    assert sorted(map(id, called)) == sorted(map(id, references))
    cyclic = _fresh_functions()[1]
    cyclic.own = cyclic  # collected by the collector, not by its count
    reference = weakref.ref(cyclic, called.append)
    del cyclic
    assert reference() is not None
    gc.collect()
    assert reference() is None and called[-1] is reference


class _Signal:
    """A signal that holds its receivers weakly, as signal and observer libraries
    (blinker, for one) do: a bound method through `WeakMethod`, any other callable
    through `weakref.ref`, each dropped when its receiver is collected."""

    def __init__(self):
        self.receivers = {}

    def connect(self, receiver):
        key = (id(receiver.__self__), id(receiver.__func__)) if inspect.ismethod(receiver) else id(receiver)
        maker = weakref.WeakMethod if inspect.ismethod(receiver) else weakref.ref
        self.receivers[key] = maker(receiver, lambda _: self.receivers.pop(key))
        return receiver

    def send(self, *args):
        return [reference()(*args) for reference in list(self.receivers.values())]


def test_a_signal_holds_library_functions_and_methods_weakly():
    class Sample(Plugin):
        pass

    signal = _Signal()
    registry = ServiceRegistry()
    registry.register(Sample, "sample")
    signal.connect(registry.get)  # a bound method, of an object that dies
    decorator = signal.connect(Plugin.for_handler(_Handler))  # a function that dies
    assert signal.send(Sample) == ["sample", Sample] and Sample.get_handler_type() is _Handler
    del registry
    gc.collect()
    assert [reference() for reference in signal.receivers.values()] == [decorator]
    del decorator
    gc.collect()
    assert signal.receivers == {}


# ---------------------------------------------------------------- every function of every module

def _library_functions():
    import importlib
    import sys
    import typing

    finder = next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))
    function_type = type(PluginManager.register_plugin)
    found = []
    for name in ("vexa_core", *finder.modules):
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if attr.startswith("_") or getattr(value, "__module__", None) != name:
                continue
            if isinstance(value, function_type):
                found.append((f"{name}.{attr}", value))
            elif isinstance(value, type):
                for member_name, member in vars(value).items():
                    if member_name.startswith("_") and not (member_name.startswith("__") and member_name.endswith("__")):
                        continue
                    if isinstance(member, (classmethod, staticmethod)):
                        member = member.__func__
                    candidates = [member.fget, member.fset] if isinstance(member, property) else [member]
                    for candidate in candidates:
                        if isinstance(candidate, function_type):
                            found.append((f"{name}.{candidate.__qualname__}", candidate))
    return found


_FUNCTIONS = _library_functions()


def test_the_walk_finds_the_library():
    assert len(_FUNCTIONS) > 80
    assert "vexa_core.plugin.manager.PluginManager.get_plugin" in dict(_FUNCTIONS)


@pytest.mark.parametrize("function", [f for _, f in _FUNCTIONS], ids=[n for n, _ in _FUNCTIONS])
def test_type_hints_defaults_and_signature_agree_on_every_function(function):
    import typing

    hints = typing.get_type_hints(function)
    signature = inspect.signature(function)
    annotated = {p.name for p in signature.parameters.values() if p.annotation is not p.empty}
    if signature.return_annotation is not signature.empty:
        annotated.add("return")
    assert set(hints) == annotated == set(function.__annotations__)
    positional = tuple(p.default for p in signature.parameters.values()
                       if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.default is not p.empty)
    keyword = {p.name: p.default for p in signature.parameters.values()
               if p.kind is p.KEYWORD_ONLY and p.default is not p.empty}
    assert function.__defaults__ == (positional or None)
    assert function.__kwdefaults__ == (keyword or None)


# ---------------------------------------------------------------- module and pickling, as for a def

import copy
import importlib
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

from vexa_core.helpers.json import camel_to_snake_case
from tests.bounds import PROCESS_SECONDS

_testing = importlib.import_module("vexa_core._testing")
_FUNCTION_TYPE = type(PluginManager.register_plugin)


def test_the_function_type_names_its_module_in_a_string():
    assert _FUNCTION_TYPE.__module__ == "vexa_core"
    assert vars(_FUNCTION_TYPE)["__module__"] == "vexa_core"
    assert (_FUNCTION_TYPE.__qualname__, _FUNCTION_TYPE.__name__) == ("_function", "_function")


def test_each_function_keeps_a_module_of_its_own_as_a_def_does():
    function = _testing.make_adder(1)  # a fresh function, changed freely here
    assert function.__module__ == "vexa_core._testing" and ConfigService.get_int.__module__ == "vexa_core.services.config"
    function.__module__ = "elsewhere"
    assert function.__module__ == getattr(function, "".join(["__mod", "ule__"])) == "elsewhere"
    function.__module__ = 3  # any value, as for a def
    assert function.__module__ == 3
    del function.__module__
    assert function.__module__ is None
    assert "__module__" not in vars(function) and _FUNCTION_TYPE.__module__ == "vexa_core"


_BY_REFERENCE = [
    pytest.param(camel_to_snake_case, id="module function"),
    pytest.param(PluginManager.register_plugin, id="method"),
    pytest.param(ConfigService.get_list, id="static method"),
    pytest.param(_testing.Widget.Part.describe, id="method of a nested class"),
    pytest.param(_testing.echo_after, id="coroutine function"),
]
_PICKLERS = [pytest.param(pickle.dumps, id="C pickler"), pytest.param(pickle._dumps, id="Python pickler")]


@pytest.mark.parametrize("dumps", _PICKLERS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("function", _BY_REFERENCE)
def test_functions_pickle_by_reference_and_unpickle_to_themselves(function, protocol, dumps):
    data = dumps(function, protocol)
    assert pickle.loads(data) is function
    assert function.__name__.encode() in data and len(data) < 200  # a name, not a body


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_bound_methods_pickle_as_pythons_do(protocol):
    # A class method read from its class is a bound method; it pickles as
    # getattr(cls, name), and unpickles to an equal bound method, as for a def.
    method = _testing.Registry.describe
    loaded = pickle.loads(pickle.dumps(method, protocol))
    assert loaded == method and loaded.__func__ is method.__func__ and loaded.__self__ is _testing.Registry
    assert loaded() == method()
    instance = _testing.Widget.Part()
    bound = pickle.loads(pickle.dumps(instance.describe, protocol))
    assert bound.__func__ is _testing.Widget.Part.describe and bound() == instance.describe()


def test_copies_of_a_function_are_the_function():
    for function in (camel_to_snake_case, PluginManager.register_plugin, _testing.make_adder(1)):
        assert copy.copy(function) is function and copy.deepcopy(function) is function
        assert copy.deepcopy({"f": [function]})["f"][0] is function


# The same shapes written as defs: what pickle says of them is what it must say
# of the library's.
class _Registry:
    @classmethod
    def describe(cls):
        return cls.__name__


def make_adder(n):
    def add(x):
        return x + n

    return add


def _qualname(name):
    def change(function):
        function.__qualname__ = name
        function.__module__ = "vexa_core._testing"

    return change


def _module(name):
    def change(function):
        function.__module__ = name

    return change


@pytest.mark.parametrize("dumps", _PICKLERS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "change, expected",
    [
        pytest.param(None, "Can't get local object 'make_adder.<locals>.add'", id="local function"),
        pytest.param(_qualname("add"), "Can't pickle F: attribute lookup add on M failed", id="no such name"),
        pytest.param(_qualname("make_adder"), "Can't pickle F: it's not the same object as M.make_adder",
                     id="another object"),
        pytest.param(_module("vexa_core.no_such_module"), None, id="no such module"),
    ],
)
def test_functions_that_pickle_cannot_find_are_refused_as_for_a_def(change, expected, protocol, dumps):
    def refusal(function):
        if change:
            change(function)
        with pytest.raises(Exception) as error:
            dumps(function, protocol)
        return type(error.value), str(error.value).replace(repr(function), "F").replace(function.__module__, "M")

    ours, defs = refusal(_testing.make_adder(1)), refusal(make_adder(1))
    assert ours == defs
    assert ours[0] in (pickle.PicklingError, AttributeError, ModuleNotFoundError)
    if expected and dumps is pickle.dumps:  # the Python pickler words some of them its own way
        assert ours[1] == expected


@pytest.mark.parametrize("dumps", _PICKLERS)
def test_a_class_methods_function_is_refused_as_for_a_def(dumps):
    ours = _testing.Registry.__dict__["describe"].__func__
    with pytest.raises(pickle.PicklingError) as error:
        dumps(ours)
    assert str(error.value) == f"Can't pickle {ours!r}: it's not the same object as vexa_core._testing.Registry.describe"
    with pytest.raises(pickle.PicklingError) as python_error:
        dumps(_Registry.__dict__["describe"].__func__)
    assert "it's not the same object as" in str(python_error.value)


def test_a_process_pool_runs_library_functions_in_fresh_workers():
    # A spawned worker imports the library anew and finds each function by name.
    with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")) as pool:
        def run(function, *args):
            return pool.submit(function, *args).result(timeout=PROCESS_SECONDS)

        assert run(camel_to_snake_case, "HelloWorld") == "hello_world"
        assert list(pool.map(camel_to_snake_case, ["SomeName", "HTTPServer"], timeout=PROCESS_SECONDS)) == [
            camel_to_snake_case("SomeName"), camel_to_snake_case("HTTPServer")]
        assert run(_testing.Widget.Part.describe, _testing.Widget.Part()) == "Widget.Part"
        # Functions travel back as well: the worker's copy is pickled by reference.
        assert run(copy.copy, PluginManager.register_plugin) is PluginManager.register_plugin
        assert run(_testing.Registry.describe) == _testing.Registry.describe()
