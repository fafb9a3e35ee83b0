"""The coroutines the library hands out are the interpreter's own.

Every coroutine function of the library has a row below, beside the same function
written in plain Python; each check runs on both and the two answers must be
equal: the type and `inspect`'s view (state, frame, code, names), the warning of
a coroutine never awaited, awaiting what cannot be awaited, `throw`, `close`,
cancellation under asyncio and the collection of a cycle through a pending
coroutine.
"""

import asyncio
import collections.abc
import gc
import importlib
import inspect
import re
import sys
import types
import uuid
import warnings
import weakref

import pytest
import wrapt

from reference import plugin_reference
from vexa_core import Plugin, PluginHandler, PluginManager
from vexa_core.telemetry.opentelemetry.instrument import functions

_testing = importlib.import_module("vexa_core._testing")


# ---------------------------------------------------------------- what the coroutines await


class Pending:
    """Suspends its awaiter once (yielding "pending"), then gives "done"; a
    `KeyError` thrown in while it waits gives "caught". It may hold anything (a
    cycle back to the coroutine that awaits it)."""

    def __await__(self):
        try:
            yield "pending"
        except KeyError:
            return "caught"
        return "done"


def _waits_holding(held):
    """Suspends once (yielding "pending"), keeping `held` alive meanwhile."""
    yield "pending"
    return "done"


class HeldByItsIterator:
    """An awaitable that lets go of `held` once awaited: from then on only the
    iterator it gave (suspended in `_waits_holding`) keeps `held` alive."""

    def __init__(self, held):
        self.held = [held]

    def __await__(self):
        return _waits_holding(self.held.pop())


class AwaitGivesNumber:
    def __await__(self):
        return 5


class AwaitGivesCoroutine:
    def __await__(self):
        return asyncio.sleep(0)


@types.coroutine
def generator_based():
    yield  # a bare yield: asyncio's "run again at once"
    return "generator"


def plain_generator():
    yield


# ---------------------------------------------------------------- each coroutine function, in both forms


def marked(function):
    """A plain function that says it is a coroutine function (its result is awaited)."""
    return inspect.markcoroutinefunction(function)


class VEXAFunctionsInstrumentor:
    """The instrumentor's wrapper in plain Python, as wrapt calls it."""

    def _create_trace_wrapper_method(self):
        async def trace_async_method(wrapped, instance, args, kwargs):
            return await wrapped(*args, **kwargs)

        return trace_async_method


@pytest.fixture
def instrumented():
    """`start(awaitable)` for the library's instrumentor on a host function that
    returns `awaitable`, and for plain Python's wrapper over wrapt."""
    name = f"coroutine_host_{uuid.uuid4().hex}"
    host = types.ModuleType(name)
    sys.modules[name] = host
    exec("def give(awaitable):\n    return awaitable\n", host.__dict__)
    marked(host.give)
    instrumentor = functions.VEXAFunctionsInstrumentor()
    instrumentor.instrument(methods=[host.give])
    python = wrapt.FunctionWrapper(marked(lambda awaitable: awaitable),
                                   VEXAFunctionsInstrumentor()._create_trace_wrapper_method())
    yield host.give, python
    instrumentor.uninstrument()
    del sys.modules[name]


def _handlers(handler_base):
    class Handler(handler_base):
        @classmethod
        def create_injections(cls, instance):
            return {}

        @classmethod
        def initialize_plugin(cls, instance, plugin):
            pass

    return Handler


def _registration(manager_class, handler_base, plugin_base):
    Handler = _handlers(handler_base)
    manager = manager_class(handlers=[Handler()], key_instance=f"coroutines-{uuid.uuid4()}")

    def start(awaitable):
        plugin = type("SamplePlugin", (plugin_base,), {"name": f"p{uuid.uuid4().hex}", "description": "d", "version": "1"})
        return manager.aregister_plugin(plugin_base.for_handler(Handler)(plugin),
                                        custom_initializer=marked(lambda plugin: awaitable))

    return start


def _initialization(handler_base):
    Handler = _handlers(handler_base)
    handler = Handler()
    return lambda awaitable: Handler.ainitialize_plugin(handler, "plugin")


async def echo_after(awaitable, value):
    await awaitable
    return value


async def twice_after(awaitable, value):
    echoed = await echo_after(awaitable, value)
    return echoed + echoed


@pytest.fixture(params=["instrumented async def", "aregister_plugin", "ainitialize_plugin", "echo_after",
                        "twice_after"])
def sides(request):
    """`(native, python)`: each a `start(awaitable)` that calls the coroutine
    function and returns its coroutine, which awaits `awaitable` (if it awaits)."""
    if request.param == "instrumented async def":
        native, python = request.getfixturevalue("instrumented")
        return native, python
    if request.param == "aregister_plugin":
        return (_registration(PluginManager, PluginHandler, Plugin),
                _registration(plugin_reference.PluginManager, plugin_reference.PluginHandler, plugin_reference.Plugin))
    if request.param == "ainitialize_plugin":
        return _initialization(PluginHandler), _initialization(plugin_reference.PluginHandler)
    native, python = {"echo_after": (_testing.echo_after, echo_after), "twice_after": (_testing.twice_after, twice_after)}[
        request.param]
    return (lambda awaitable: native(awaitable, "ab")), (lambda awaitable: python(awaitable, "ab"))


def both(sides, check):
    """`check(start)` on both sides: the answers must be equal."""
    native, python = (check(start) for start in sides)
    assert native == python
    return native


def outcome(call, *args):
    """What a call gives: ("returned", value) or ("raised", type, args)."""
    try:
        return "returned", call(*args)
    except BaseException as error:
        return "raised", type(error), error.args


def stop_value(coroutine, *args):
    """One step (`send(None)`, or `throw(*args)`): what it yields, or how it ends."""
    step = (lambda: coroutine.throw(*args)) if args else (lambda: coroutine.send(None))
    result = outcome(step)
    if result[0] == "raised" and result[1] is StopIteration:
        return "stopped", result[2]
    return result


def view(coroutine):
    """What `inspect` and `asyncio` say of a coroutine, and its state."""
    frame = coroutine.cr_frame
    return {
        "type": type(coroutine),
        "inspect.iscoroutine": inspect.iscoroutine(coroutine),
        "isinstance CoroutineType": isinstance(coroutine, types.CoroutineType),
        "isinstance Coroutine": isinstance(coroutine, collections.abc.Coroutine),
        "asyncio.iscoroutine": asyncio.iscoroutine(coroutine),
        "inspect.isawaitable": inspect.isawaitable(coroutine),
        "state": inspect.getcoroutinestate(coroutine),
        "cr_frame": None if frame is None else (type(frame), frame.f_code is coroutine.cr_code),
        "cr_code": (type(coroutine.cr_code), coroutine.cr_code.co_name, coroutine.cr_code.co_qualname,
                    bool(coroutine.cr_code.co_flags & inspect.CO_COROUTINE)),
        "cr_running": coroutine.cr_running,
        "cr_suspended": coroutine.cr_suspended,
        "cr_await": coroutine.cr_await is not None,
        "names": (coroutine.__name__, coroutine.__qualname__),
        "repr": re.sub(r"0x[0-9a-f]+", "0x", repr(coroutine)),
    }


# ---------------------------------------------------------------- the checks


def test_the_host_receives_the_interpreters_coroutine(sides):
    def check(start):
        coroutine = start(Pending())
        seen = view(coroutine)
        coroutine.close()
        return seen

    seen = both(sides, check)
    assert seen["type"] is types.CoroutineType and seen["state"] == inspect.CORO_CREATED


def test_states_through_a_run(sides):
    def check(start):
        coroutine = start(Pending())
        states = [view(coroutine), stop_value(coroutine), view(coroutine), stop_value(coroutine), view(coroutine),
                  stop_value(coroutine)]
        return states

    both(sides, check)


def test_closing_a_suspended_coroutine(sides):
    def check(start):
        coroutine = start(Pending())
        first = stop_value(coroutine)
        return first, outcome(coroutine.close), view(coroutine), stop_value(coroutine)

    both(sides, check)


@pytest.mark.parametrize("started", [False, True], ids=["before the first send", "while suspended"])
@pytest.mark.parametrize("error", [KeyError("k"), ValueError("v"), GeneratorExit("x")],
                         ids=["handled by the awaited", "unhandled", "GeneratorExit with arguments"])
def test_throw(sides, started, error):
    def check(start):
        coroutine = start(Pending())
        first = stop_value(coroutine) if started else None
        return first, stop_value(coroutine, error), view(coroutine)

    both(sides, check)


def test_a_coroutine_never_awaited_warns_with_its_functions_name(sides):
    def check(start):
        gc.collect()  # nothing of an earlier test's left to warn here
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start(Pending())
            gc.collect()
        return [(warning.category, str(warning.message)) for warning in caught]

    warned = both(sides, check)
    assert len(warned) == 1 and warned[0][0] is RuntimeWarning


@pytest.mark.parametrize(
    "awaitable",
    [1, None, AwaitGivesNumber(), AwaitGivesCoroutine(), generator_based, plain_generator],
    ids=["int", "None", "__await__ gives a number", "__await__ gives a coroutine", "generator-based coroutine",
         "plain generator"],
)
def test_awaiting_what_cannot_be_awaited_fails_as_in_python(sides, awaitable):
    def check(start):
        made = awaitable() if callable(awaitable) else awaitable

        async def main():
            return await start(made)

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the coroutine that __await__ gave
            return outcome(asyncio.run, main())

    both(sides, check)


def test_the_await_error_is_pythons_own_text(sides):
    def check(start):
        return outcome(asyncio.run, start(1))

    answer = both(sides, check)
    assert answer in (("raised", TypeError, ("object int can't be used in 'await' expression",)),
                      ("returned", None))  # ainitialize_plugin awaits nothing


def test_cancellation_under_asyncio(sides):
    def check(start):
        async def main():
            future = asyncio.get_running_loop().create_future()
            coroutine = start(future)
            task = asyncio.create_task(coroutine)
            await asyncio.sleep(0)
            task.cancel()
            try:
                ended = "returned", await task
            except asyncio.CancelledError:
                ended = "cancelled"
            return ended, inspect.getcoroutinestate(coroutine), future.cancelled()

        return asyncio.run(main())

    both(sides, check)


def test_a_cycle_through_a_pending_coroutine_is_collected(sides):
    def check(start):
        class Holder:
            pass

        holder = Holder()
        awaitable = Pending()
        awaitable.holder = holder  # holder -> coroutine -> awaitable -> holder
        holder.coroutine = start(awaitable)
        first = stop_value(holder.coroutine)
        gone = weakref.ref(holder)
        del holder, awaitable
        gc.collect()
        return first, gone() is None

    assert both(sides, check)[1]


def test_collecting_a_cycle_back_through_the_awaited_object_reports_nothing(sides, monkeypatch):
    """holder -> coroutine -> what it awaits -> holder: the collector closes the
    coroutine, and nothing reaches `sys.unraisablehook`, as for a Python coroutine."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    def check(start):
        class Holder:
            pass

        holder = Holder()
        holder.coroutine = start(HeldByItsIterator(holder))
        first = stop_value(holder.coroutine)
        gone = weakref.ref(holder)
        del holder
        gc.collect()
        reported = [f"{type(seen.exc_value).__name__}: {seen.exc_value}" for seen in unraisable]
        unraisable.clear()
        return first, gone() is None, reported

    first, collected, reported = both(sides, check)
    assert collected and reported == []


def test_the_native_coroutine_a_host_reaches_through_cr_await_stays_sound(sides):
    """What `cr_await` gives, the body's native coroutine, may be closed or handed
    odd values by a host: nothing breaks, and the host's coroutine then ends as a
    closed body ends, with GeneratorExit."""
    native, _ = sides
    coroutine = native(Pending())
    if stop_value(coroutine) != ("returned", "pending"):
        return  # a body that awaits nothing has ended
    work = coroutine.cr_await
    with pytest.raises(TypeError):
        work._take_exit(1)
    assert work._take_exit(KeyError("k")) is False  # no close begun
    assert work.close() is None and work.close() is None
    assert stop_value(coroutine) == ("raised", GeneratorExit, ())
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED
    assert work.close() is None and work._take_exit(GeneratorExit()) is False
    assert stop_value(work) == ("raised", RuntimeError, ("cannot reuse already awaited coroutine",))


def test_the_library_declares_no_other_coroutine_function():
    """Each coroutine function of the library's modules has its row above (the
    instrumentor's wrapper is made at run time)."""
    finder = next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))
    function_type = type(PluginManager.register_plugin)
    found = set()
    for name in ("vexa_core", *finder.modules):
        if name == "vexa_core._testing":
            continue
        for value in vars(importlib.import_module(name)).values():
            for member in vars(value).values() if isinstance(value, type) else [value]:
                member = getattr(member, "__func__", member)
                if isinstance(member, function_type) and inspect.iscoroutinefunction(member):
                    found.add(f"{member.__module__}.{member.__qualname__}")
    assert found == {"vexa_core.plugin.manager.PluginManager.aregister_plugin",
                     "vexa_core.plugin.handler.PluginHandler.ainitialize_plugin"}


def test_renaming_a_coroutine_function_renames_its_later_coroutines_as_for_a_def():
    function = _testing.echo_after
    names = function.__name__, function.__qualname__
    try:
        function.__name__, function.__qualname__ = "renamed", "Host.renamed"
        coroutine = function(Pending(), 1)
        assert (coroutine.__name__, coroutine.__qualname__) == ("renamed", "Host.renamed")
        assert coroutine.cr_code.co_name == "echo_after"  # the code keeps its name, as a def's does
        coroutine.close()
    finally:
        function.__name__, function.__qualname__ = names
