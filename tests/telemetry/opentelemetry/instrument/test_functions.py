import asyncio
import functools
import gc
import inspect
import itertools
import sys
import textwrap
import types
import uuid

import pytest
import wrapt
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import Status, StatusCode

from tests.test_toolkit import context_chain
from vexa_core.telemetry.opentelemetry.instrument import functions
from vexa_core.telemetry.opentelemetry.instrument.functions import VEXAFunctionsInstrumentor

SCOPE = "vexa_core.telemetry.opentelemetry.instrument.functions"

HOST = '''
import asyncio
import functools

def add(a, b=0, *, scale=1):
    return (a + b) * scale

def echo(*args, **kwargs):
    return None

def fail(*args):
    raise ValueError(*args)

def returns_awaitable():
    return asyncio.sleep(0, result="later")

def logged(function):
    @functools.wraps(function)
    def inner(*args, **kwargs):
        return function(*args, **kwargs)
    return inner

@logged
def decorated(x):
    return x

async def fetch(x):
    await asyncio.sleep(0)
    return {"x": x}

async def calls_add(x):
    return add(x, x)

async def broken(x):
    raise KeyError(x)

class Pending:
    def __await__(self):
        yield "pending"

async def suspends():
    await Pending()

async def wait_forever(event):
    event.set()
    await asyncio.sleep(3600)

class Service:
    def method(self, x):
        return x

    @staticmethod
    def static(x):
        return x

    @classmethod
    def klass(cls, x):
        return cls.__name__

    async def amethod(self, x):
        await asyncio.sleep(0)
        return x * 2

    class Inner:
        def deep(self):
            return "deep"

class Child(Service):
    pass

def factory():
    def local():
        return 1
    return local
'''


@pytest.fixture
def spans(monkeypatch):
    """Finished spans of the instrumentor, from a provider of the test's own (the
    process's global provider is left alone)."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(functions, "trace", types.SimpleNamespace(get_tracer=provider.get_tracer))
    return exporter


@pytest.fixture
def instrumentor(host):
    """The instrumentor; everything it wrapped is put back before the host module goes."""
    instrumentor = VEXAFunctionsInstrumentor()
    yield instrumentor
    instrumentor.uninstrument()
    assert VEXAFunctionsInstrumentor._instrumented_methods == set()


@pytest.fixture
def host():
    """A host module of its own for the test, importable by name."""
    name = f"host_{uuid.uuid4().hex}"
    module = types.ModuleType(name)
    sys.modules[name] = module
    exec(compile(HOST, f"<{name}>", "exec"), module.__dict__)
    yield module
    del sys.modules[name]


def only(spans):
    [span] = spans.get_finished_spans()
    spans.clear()
    return span


def test_the_class():
    assert VEXAFunctionsInstrumentor.__mro__[1].__name__ == "BaseInstrumentor"
    assert VEXAFunctionsInstrumentor.DEFAULT_MAX_LENGTH == 200
    assert VEXAFunctionsInstrumentor() is VEXAFunctionsInstrumentor()
    assert VEXAFunctionsInstrumentor().instrumentation_dependencies() == []
    assert str(inspect.signature(VEXAFunctionsInstrumentor.instrument)) == "(self, **kwargs: Any) -> None"


@pytest.mark.parametrize(
    "target, call, name, attributes",
    [
        ("add", lambda h: h.add(1, 2, scale=3), "add", {"input.args[0]": "1", "input.args[1]": "2", "input.kwargs.scale": "3", "output": "9"}),
        ("Service.method", lambda h: h.Child().method("x"), "Child.method", {"input.args[0]": "x", "output": "x"}),
        ("Service.method", lambda h: h.Service.method(h.Service(), "y"), "Service.method", {"input.args[0]": "y", "output": "y"}),
        ("Service.static", lambda h: h.Service.static(4), "Service.static", {"input.args[0]": "4", "output": "4"}),
        ("Service.klass", lambda h: h.Child.klass(5), "Child.klass", {"input.args[0]": "5", "output": "Child"}),
        ("Service.klass", lambda h: h.Service().klass(6), "Service.klass", {"input.args[0]": "6", "output": "Service"}),
        ("Service.Inner.deep", lambda h: h.Service.Inner().deep(), "Inner.deep", {"output": "deep"}),
        ("fetch", lambda h: asyncio.run(h.fetch(1)), "fetch", {"input.args[0]": "1", "output": "{'x': '1'}"}),
        ("Service.amethod", lambda h: asyncio.run(h.Child().amethod(21)), "Child.amethod", {"input.args[0]": "21", "output": "42"}),
    ],
)
def test_spans_of_each_kind_of_callable(spans, instrumentor, host, target, call, name, attributes):
    callable_ = functools.reduce(getattr, target.split("."), host)
    plain = call(host)
    instrumentor.instrument(methods=[callable_])
    assert call(host) == plain
    span = only(spans)
    assert span.name == name
    assert dict(span.attributes) == attributes
    assert span.instrumentation_scope.name == SCOPE and not span.instrumentation_scope.version
    assert span.status.status_code is StatusCode.UNSET


def test_recorded_inputs_of_mixed_arguments(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.echo])
    host.echo(7, "short", numbers=[1, 2])
    assert dict(only(spans).attributes) == {
        "input.args[0]": "7",
        "input.args[1]": "short",
        "input.kwargs.numbers": "['1', '2']",
        "output": "None",
    }


def reference_trim(data, max_length, root=True):
    """The trimming rules in plain Python."""
    if isinstance(data, dict):
        trimmed = {key: reference_trim(value, max_length, False) for key, value in data.items()}
    elif isinstance(data, list):
        trimmed = [reference_trim(item, max_length, False) for item in data]
    else:
        text = str(data)
        return text[:max_length] + "..." if len(text) > max_length else text
    return str(trimmed) if root else trimmed


class Text(str):
    pass


class Mapping(dict):
    pass


VALUES = [
    "",
    "abcde",
    "abcdef",
    "é" * 9,
    Text("subclass text"),
    12345678,
    None,
    True,
    3.25,
    (1, "long text in a tuple"),
    {1, 2},
    b"bytes value",
    [1, "two", [3, "four four"], {"k": "v" * 20}],
    {"a": "x" * 50, "b": {"c": ["deep value"]}, 3: None},
    Mapping(key="mapping value"),
    [[[]]],
    {},
]


@pytest.mark.parametrize("max_length", [0, 1, 5, 6, 200, -2, 2**70, -(2**70)])
def test_trimming_matches_the_rules(spans, instrumentor, host, max_length):
    instrumentor.instrument(methods=[host.Service.static], max_length=max_length)
    for value in VALUES:
        host.Service.static(value)
        span = only(spans)
        expected = reference_trim(value, max_length)
        assert span.attributes["input.args[0]"] == expected, value
        assert span.attributes["output"] == expected


def test_exact_length_is_kept_and_one_more_is_cut(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.Service.static], max_length=4)
    host.Service.static("abcd")
    assert only(spans).attributes["output"] == "abcd"
    host.Service.static("abcde")
    assert only(spans).attributes["output"] == "abcd..."


def test_bool_max_length_follows_the_operators(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.Service.static], max_length=True)
    host.Service.static(["ab", "c"])
    assert only(spans).attributes["output"] == "['a...', 'c']"


@pytest.mark.parametrize("arguments", [(), ("message",), ("two", 2)])
def test_exception_is_recorded_and_reraised_unchanged(spans, instrumentor, host, arguments):
    instrumentor.instrument(methods=[host.fail])
    with pytest.raises(ValueError) as raised:
        host.fail(*arguments)
    span = only(spans)
    assert span.status.status_code is StatusCode.ERROR
    events = [event for event in span.events if event.name == "exception"]
    assert events and events[0].attributes["exception.type"] == "ValueError"
    assert events[0].attributes["exception.message"] == str(raised.value)
    assert "output" not in span.attributes


class RecordingSpan:
    def __init__(self, calls):
        self.calls = calls

    def set_attribute(self, key, value):
        self.calls.append(("set_attribute", key, value))

    def record_exception(self, exception):
        self.calls.append(("record_exception", exception))

    def set_status(self, status):
        self.calls.append(("set_status", status.status_code, status.description))


@pytest.fixture
def span_calls(monkeypatch):
    """The calls the wrapper makes on the tracing API, in order."""
    calls = []

    class Manager:
        def __init__(self, name):
            calls.append(("start_as_current_span", name))

        def __enter__(self):
            return RecordingSpan(calls)

        def __exit__(self, kind, value, traceback):
            calls.append(("exit", kind))
            return False

    class Tracer:
        def start_as_current_span(self, name):
            return Manager(name)

    def get_tracer(name):
        calls.append(("get_tracer", name))
        return Tracer()

    monkeypatch.setattr(functions, "trace", types.SimpleNamespace(get_tracer=get_tracer))
    return calls


def test_calls_on_the_tracing_api(span_calls, instrumentor, host):
    instrumentor.instrument(methods=[host.add, host.fail])
    host.add(1, b=2)
    error = None
    try:
        host.fail("bad")
    except ValueError as caught:
        error = caught
    assert span_calls == [
        ("get_tracer", SCOPE),
        ("start_as_current_span", "add"),
        ("set_attribute", "input.args[0]", "1"),
        ("set_attribute", "input.kwargs.b", "2"),
        ("set_attribute", "output", "3"),
        ("exit", None),
        ("get_tracer", SCOPE),
        ("start_as_current_span", "fail"),
        ("set_attribute", "input.args[0]", "bad"),
        ("record_exception", error),
        ("set_status", StatusCode.ERROR, "bad"),
        ("exit", ValueError),
    ]


class Unprintable:
    def __str__(self):
        raise LookupError("no text")


def self_containing():
    items = []
    items.append(items)
    return items


def nested(depth):
    value = "leaf"
    for _ in range(depth):
        value = {"k": [value]}
    return value


@pytest.mark.parametrize(
    "argument, error",
    [(Unprintable(), LookupError), (self_containing(), RecursionError), (nested(5000), RecursionError)],
    ids=["str-raises", "self-containing", "too-deep"],
)
def test_recording_failure_never_changes_the_call(spans, instrumentor, host, argument, error):
    instrumentor.instrument(methods=[host.Service.static])
    assert host.Service.static(argument) is argument
    span = only(spans)
    assert [event.attributes["exception.type"] for event in span.events] == [error.__name__] * 2
    assert "input.args[0]" not in span.attributes and "output" not in span.attributes
    assert span.status.status_code is StatusCode.UNSET


def test_max_length_none_still_calls(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.add], max_length=None)
    assert host.add(2, 3) == 5
    span = only(spans)
    assert dict(span.attributes) == {}
    assert {event.attributes["exception.type"] for event in span.events} == {"TypeError"}


def test_interrupt_while_recording_passes_through(spans, instrumentor, host):
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    instrumentor.instrument(methods=[host.Service.static])
    with pytest.raises(KeyboardInterrupt):
        host.Service.static(Interrupting())
    span = only(spans)
    assert span.status.status_code is StatusCode.UNSET and span.end_time is not None


@pytest.mark.parametrize(
    "methods, message",
    [
        (lambda h: [h.add, "text"], "All methods must be a callable object."),
        (lambda h: (h.add, 1), "All methods must be a callable object."),
        (lambda h: None, "'NoneType' object is not iterable"),
        (lambda h: 3, "'int' object is not iterable"),
    ],
)
def test_bad_methods_wrap_nothing(instrumentor, host, methods, message):
    add = host.add
    with pytest.raises(TypeError, match=message):
        instrumentor.instrument(methods=methods(host))
    assert host.add is add
    assert VEXAFunctionsInstrumentor._instrumented_methods == set()


def test_nothing_to_wrap_reads_no_length(instrumentor):
    assert instrumentor.instrument() is None
    assert instrumentor.instrument(methods=[], max_length="not a number") is None
    assert instrumentor.instrument(methods=iter([]), max_length=5) is None
    assert VEXAFunctionsInstrumentor._instrumented_methods == set()


def test_one_shot_iterator_is_used_up_by_the_check(instrumentor, host):
    add = host.add
    instrumentor.instrument(methods=iter([host.add]))
    assert host.add is add


def test_wrapping_is_done_once_with_the_first_length(spans, instrumentor, host):
    add = host.add
    instrumentor.instrument(methods=(add, add), max_length=2)
    wrapped = host.add
    VEXAFunctionsInstrumentor().instrument(methods=[add], max_length=100)
    assert host.add is wrapped and wrapped.__wrapped__ is add
    host.add("abcdef", "")
    assert only(spans).attributes["output"] == "ab..."
    assert VEXAFunctionsInstrumentor._instrumented_methods == {add}


def test_reference_taken_before_is_not_traced(spans, instrumentor, host):
    add = host.add
    instrumentor.instrument(methods=[add])
    assert add(1) == 1
    assert spans.get_finished_spans() == ()
    host.add(1)
    assert only(spans).name == "add"


def test_uninstrument_restores_every_entry(instrumentor, host):
    before = {
        "add": host.add,
        "decorated": host.decorated,
        "fetch": host.fetch,
        "method": vars(host.Service)["method"],
        "static": vars(host.Service)["static"],
        "klass": vars(host.Service)["klass"],
        "amethod": vars(host.Service)["amethod"],
    }
    methods = [host.add, host.decorated, host.fetch, host.Service.method, host.Service.static, host.Service.klass,
               host.Service.amethod]
    instrumentor.instrument(methods=methods)
    assert all(getattr(host, name) is not before[name] for name in ("add", "decorated", "fetch"))
    assert vars(host.Service)["static"] is not before["static"]
    instrumentor.uninstrument()
    assert VEXAFunctionsInstrumentor._instrumented_methods == set()
    assert host.add is before["add"] and host.decorated is before["decorated"] and host.fetch is before["fetch"]
    for name in ("method", "static", "klass", "amethod"):
        assert vars(host.Service)[name] is before[name], name
    assert host.Child.klass(1) == "Child"
    assert "static" not in vars(host.Child) and "klass" not in vars(host.Child)
    instrumentor.uninstrument()  # nothing wrapped: nothing happens
    instrumentor.instrument(methods=[host.add])
    assert host.add is not before["add"]


def test_parent_object(instrumentor, host):
    assert instrumentor._get_parent_object(host.add) is host
    assert instrumentor._get_parent_object(host.Service.Inner.deep) is host.Service.Inner
    with pytest.raises(AttributeError):
        instrumentor._get_parent_object(host.factory())


def test_failing_element_keeps_the_earlier_ones(instrumentor, host):
    add = host.add
    with pytest.raises(Exception):
        instrumentor.instrument(methods=[add, host.factory(), host.Service.method])
    assert host.add is not add
    assert VEXAFunctionsInstrumentor._instrumented_methods == {add}
    assert vars(host.Service)["method"] is host.Service.__dict__["method"] and not hasattr(
        vars(host.Service)["method"], "__wrapped__"
    )


def test_coroutine_wrapper_is_a_coroutine(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.fetch])
    pending = host.fetch(3)
    assert asyncio.iscoroutine(pending)
    assert spans.get_finished_spans() == ()
    assert asyncio.run(pending) == {"x": 3}
    assert only(spans).attributes["output"] == "{'x': '3'}"


def test_coroutines_gather_in_their_own_spans(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.fetch, host.Service.amethod])

    async def main():
        from opentelemetry.trace import get_current_span

        outer = get_current_span()
        results = await asyncio.gather(*(asyncio.create_task(host.fetch(i)) for i in range(5)), host.Service().amethod(4))
        assert get_current_span() is outer
        return results

    assert asyncio.run(main()) == [{"x": i} for i in range(5)] + [8]
    finished = spans.get_finished_spans()
    assert sorted(span.attributes["input.args[0]"] for span in finished if span.name == "fetch") == list("01234")
    assert len({span.context.trace_id for span in finished}) == 6  # each call is a root of its own


def test_inner_calls_become_children(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.add, host.calls_add])
    assert asyncio.run(host.calls_add(2)) == 4
    child, parent = spans.get_finished_spans()
    assert (child.name, parent.name) == ("add", "calls_add")
    assert child.parent.span_id == parent.context.span_id


def test_cancelled_coroutine_ends_its_span(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.wait_forever])

    async def main():
        event = asyncio.Event()
        task = asyncio.create_task(host.wait_forever(event))
        await event.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(host.wait_forever(asyncio.Event()), 0.01)

    asyncio.run(main())
    finished = spans.get_finished_spans()
    assert [span.name for span in finished] == ["wait_forever", "wait_forever"]
    assert all(span.end_time is not None and "output" not in span.attributes for span in finished)


def test_closed_coroutine_ends_its_span(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.suspends])
    pending = host.suspends()
    assert pending.send(None) == "pending"
    pending.close()
    span = only(spans)
    assert span.end_time is not None and span.status.status_code is StatusCode.UNSET


def test_coroutine_error_is_recorded_and_reraised(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.broken])
    with pytest.raises(KeyError) as raised:
        asyncio.run(host.broken("k"))
    assert raised.value.args == ("k",)
    span = only(spans)
    assert span.status.status_code is StatusCode.ERROR
    assert span.events[0].attributes["exception.type"] == "KeyError"


def test_plain_function_returning_an_awaitable_gets_the_sync_wrapper(spans, instrumentor, host):
    instrumentor.instrument(methods=[host.returns_awaitable])
    awaitable = host.returns_awaitable()
    span = only(spans)
    assert span.attributes["output"].startswith("<coroutine object sleep")
    assert asyncio.run(awaitable) == "later"


def test_global_provider_end_to_end(run_python):
    out = run_python(
        """
        import asyncio, json, sys, types
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig, init_otel_sentry
        from vexa_core.telemetry.opentelemetry.instrument.functions import VEXAFunctionsInstrumentor
        module = types.ModuleType("hostmodule"); sys.modules["hostmodule"] = module
        exec("async def work(x):\\n    return x + 1\\ndef plain(x):\\n    return x * 2", module.__dict__)
        VEXAFunctionsInstrumentor().instrument(methods=[module.work, module.plain])
        init_otel_sentry(OpenTelemetryConfig(use_httpx=False, use_requests=False))
        exporter = InMemorySpanExporter()
        OpenTelemetryConfig.provider.add_span_processor(SimpleSpanProcessor(exporter))
        print(json.dumps([asyncio.run(module.work(1)), module.plain(2),
                          [(s.name, s.attributes["output"]) for s in exporter.get_finished_spans()]]))
        """
    ).stdout
    assert out.splitlines()[-1] == '[2, 4, [["work", "2"], ["plain", "4"]]]'


class FailingExit:
    """A span block whose `__exit__` raises `error` when the call failed."""

    def __init__(self, error):
        self.error = error

    def __call__(self, name):
        return self

    def __enter__(self):
        return RecordingSpan([])

    def __exit__(self, kind, value, traceback):
        if kind is not None:
            raise self.error


def python_traced(span_block, function, *args):
    """The instrumentor's wrapper as plain Python writes it."""
    with span_block("name") as span:
        try:
            return function(*args)
        except Exception as error:
            span.record_exception(error)
            span.set_status(Status(StatusCode.ERROR, str(error)))
            raise


class ShadowedBlock:
    """A span block whose instance carries `__enter__` and `__exit__` of its own,
    which the `with` statement does not use: its class's are used."""

    def __init__(self, calls):
        self.calls = calls
        self.__enter__ = lambda: calls.append("instance __enter__")
        self.__exit__ = lambda *args: calls.append("instance __exit__")

    def __enter__(self):
        self.calls.append("enter")
        return RecordingSpan(self.calls)

    def __exit__(self, kind, value, traceback):
        self.calls.append(("exit", kind))


@pytest.mark.parametrize("function, arguments", [("add", (1,)), ("fail", ("bad",))])
def test_the_span_block_is_entered_and_left_as_the_with_statement_does(monkeypatch, instrumentor, host, function,
                                                                        arguments):
    calls = []
    tracer = types.SimpleNamespace(start_as_current_span=lambda name: ShadowedBlock(calls))
    monkeypatch.setattr(functions, "trace", types.SimpleNamespace(get_tracer=lambda name: tracer))
    traced = getattr(host, function)
    outcomes = []
    for run in (lambda: python_traced(tracer.start_as_current_span, traced, *arguments), None):
        if run is None:
            instrumentor.instrument(methods=[traced])
            run = lambda: getattr(host, function)(*arguments)  # noqa: E731
        try:
            outcomes.append(("returned", run()))
        except ValueError as error:
            outcomes.append(("raised", str(error)))
        outcomes.append([call if isinstance(call, str) else (call[0], type(call[1])) if call[0] == "record_exception"
                         else call for call in calls if isinstance(call, str) or call[0] != "set_attribute"])
        calls.clear()
    python, library = outcomes[:2], outcomes[2:]
    assert library == python
    assert "instance __exit__" not in python[1] and "instance __enter__" not in python[1]


@pytest.mark.parametrize("exit_error", [RuntimeError("exit"), KeyboardInterrupt("exit")])
def test_a_failing_span_exit_keeps_pythons_chain(monkeypatch, instrumentor, host, exit_error):
    span_block = FailingExit(exit_error)
    tracer = types.SimpleNamespace(start_as_current_span=span_block)
    monkeypatch.setattr(functions, "trace", types.SimpleNamespace(get_tracer=lambda name: tracer))
    instrumentor.instrument(methods=[host.fail])

    def chain_of(call):
        try:
            raise LookupError("host")
        except LookupError as handled:
            try:
                call()
            except BaseException as raised:
                chain = context_chain(raised)
            assert sys.exception() is handled
            return chain

    expected = ["KeyboardInterrupt: exit" if isinstance(exit_error, KeyboardInterrupt) else "RuntimeError: exit",
                "ValueError: bad", "LookupError: host"]
    assert chain_of(lambda: python_traced(span_block, host.fail.__wrapped__, "bad")) == expected
    assert chain_of(lambda: host.fail("bad")) == expected


class FailingEnd(SimpleSpanProcessor):
    """A span processor whose `on_end` raises a fresh `error(...)` for every span."""

    def __init__(self, error):
        super().__init__(InMemorySpanExporter())
        self.error = error

    def on_end(self, span):
        raise self.error("on_end")


def python_async_wrapper(tracer):
    """The instrumentor's coroutine wrapper as plain Python writes it, for wrapt."""

    async def trace_async_method(wrapped, instance, args, kwargs):
        with tracer.start_as_current_span(wrapped.__qualname__) as span:
            try:
                result = await wrapped(*args, **kwargs)
                span.set_attribute("output", str(result))
                return result
            except Exception as exception:
                span.record_exception(exception)
                span.set_status(Status(StatusCode.ERROR, str(exception)))
                raise

    return trace_async_method


def _ended(held, end, unraisable):
    """How ending the suspended coroutine that `held` alone holds went: what `end`
    gave, the chain of what it raised, the coroutine's state after it, and the
    chains that reached `sys.unraisablehook` (once the coroutine is gone)."""
    try:
        given = ("returned", end(held[0]))
    except BaseException as error:
        given = ("raised", context_chain(error))
    state = inspect.getcoroutinestate(held[0]) if held else None
    held.clear()
    gc.collect()
    return given, state, [context_chain(seen.exc_value) for seen in unraisable]


ENDINGS = {
    "close()": lambda coroutine: coroutine.close(),
    "throw(GeneratorExit)": lambda coroutine: coroutine.throw(GeneratorExit),
    "throw(GeneratorExit('x'))": lambda coroutine: coroutine.throw(GeneratorExit("x")),
    "throw(ValueError)": lambda coroutine: coroutine.throw(ValueError("thrown")),
    "throw(CancelledError)": lambda coroutine: coroutine.throw(asyncio.CancelledError),
}


@pytest.mark.parametrize("error", [KeyError, KeyboardInterrupt])
@pytest.mark.parametrize("ending", [*ENDINGS, "collected"])
def test_ending_a_suspended_traced_coroutine_whose_span_end_fails_as_python_does(monkeypatch, instrumentor, host,
                                                                                   ending, error):
    """The caller of `close` or `throw` gets the error of the span's end, raised
    while GeneratorExit (or what was thrown in) was handled; a coroutine that is
    finalised while it awaits reports it to `sys.unraisablehook`."""
    provider = TracerProvider()
    provider.add_span_processor(FailingEnd(error))
    monkeypatch.setattr(functions, "trace", types.SimpleNamespace(get_tracer=provider.get_tracer))
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    python = wrapt.FunctionWrapper(host.suspends, python_async_wrapper(provider.get_tracer(SCOPE)))
    instrumentor.instrument(methods=[host.suspends])
    outcomes = []
    for traced in (host.suspends, python):
        held = [traced()]
        assert held[0].send(None) == "pending"
        outcomes.append(_ended(held, ENDINGS.get(ending, lambda coroutine: held.clear()), unraisable))
        unraisable.clear()
    library, plain = outcomes
    assert library == plain
