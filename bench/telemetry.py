"""What the telemetry modules cost, against plain Python doing the same work, in one run.

The function instrumentor's wrapper runs on every call of an instrumented
function: its overhead is measured against the same function wrapped by a
plain-Python wrapt wrapper doing the same span work (tracer lookup, span name,
trimmed inputs and output, error recording), on a real SDK tracer provider whose
processor drops the spans. The configuration classes and set-up functions are
measured on their paths that touch no outside service.

    python -m bench.telemetry
"""

import asyncio
import importlib
import inspect
import sys
import types
from functools import partial

import sentry_sdk
import wrapt
from opentelemetry import trace
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
from opentelemetry.trace import Status, StatusCode

from bench.timing import Table
from reference.telemetry_reference import PyOpenTelemetryConfig, PySentryConfig, PyTelemetryConfig
from vexa_core.telemetry import OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry
from vexa_core.telemetry.opentelemetry.initializer import init_otel_with_external_exporter
from vexa_core.telemetry.opentelemetry.instrument.functions import VEXAFunctionsInstrumentor
from vexa_core.telemetry.sentry import initializer as sentry_initializer

REPEAT = 7
SCOPE = "bench.telemetry"


class Dropping(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS


# ---------------------------------------------------------------- plain Python


def python_wrappers(max_length):
    """The instrumentor's wrappers as a good plain-Python implementation writes them."""

    def get_trace_name(instance, wrapped):
        if instance is None:
            return wrapped.__qualname__
        cls = instance if isinstance(instance, type) else instance.__class__
        return f"{cls.__name__}.{wrapped.__name__}"

    def trim_data(data, max_length, _is_root_call=True):
        if isinstance(data, dict):
            trimmed = {key: trim_data(value, max_length, False) for key, value in data.items()}
        elif isinstance(data, list):
            trimmed = [trim_data(item, max_length, False) for item in data]
        else:
            text = str(data)
            return text[:max_length] + "..." if len(text) > max_length else text
        return str(trimmed) if _is_root_call else trimmed

    def store_input_on_span(span, args, kwargs):
        for position, argument in enumerate(args):
            span.set_attribute(f"input.args[{position}]", trim_data(argument, max_length))
        for name, value in kwargs.items():
            span.set_attribute(f"input.kwargs.{name}", trim_data(value, max_length))

    def store_output_on_span(span, result):
        span.set_attribute("output", trim_data(result, max_length))

    def store_exception_on_span(span, exception):
        span.record_exception(exception)
        span.set_status(Status(StatusCode.ERROR, str(exception)))

    def trace_sync_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(SCOPE)
        with tracer.start_as_current_span(get_trace_name(instance, wrapped)) as span:
            try:
                store_input_on_span(span, args, kwargs)
                result = wrapped(*args, **kwargs)
                store_output_on_span(span, result)
                return result
            except Exception as exception:
                store_exception_on_span(span, exception)
                raise

    async def trace_async_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(SCOPE)
        with tracer.start_as_current_span(get_trace_name(instance, wrapped)) as span:
            try:
                store_input_on_span(span, args, kwargs)
                result = await wrapped(*args, **kwargs)
                store_output_on_span(span, result)
                return result
            except Exception as exception:
                store_exception_on_span(span, exception)
                raise

    return trace_sync_method, trace_async_method


def py_init_otel_with_external_exporter(initializer):
    if not initializer.endpoint:
        raise ValueError("Endpoint must be set before initializing OpenTelemetry.")


def py_init_telemetry(config):
    if config.sentry_config:
        py_init_sentry(config.sentry_config)
    elif config.otel_config:
        py_init_otel_with_external_exporter(config.otel_config)


def py_init_sentry(config=None):
    if not config:
        config = PySentryConfig()
    options = {
        "dsn": config.dsn,
        "environment": config.environment,
        "release": config.release,
        "traces_sampler": config.traces_sampler,
        "send_default_pii": config.send_default_pii,
        "profiles_sample_rate": config.profiles_sample_rate,
    }
    if config.open_telemetry_config:
        options["instrumenter"] = "otel"
    options.update(config.additional_options)
    sentry_sdk.init(**options)


class PyInstrumentor(BaseInstrumentor):
    """The instrumentor in plain Python, with the same overridable steps, on
    OpenTelemetry's instrumentor base as the library's is (one instance per class)."""

    DEFAULT_MAX_LENGTH = 200
    _instrumented_methods = set()

    def instrumentation_dependencies(self):
        return []

    def instrument(self, **kwargs):
        methods = self._get_methods(kwargs)
        if not methods:
            return
        max_length = self._get_max_length(kwargs)
        trace_sync_method, trace_async_method = self._create_trace_wrapper_method(max_length)
        for method in methods:
            if method in self._instrumented_methods:
                continue
            wrapper = trace_async_method if inspect.iscoroutinefunction(method) else trace_sync_method
            wrapt.wrap_function_wrapper(method.__module__, method.__qualname__, wrapper)
            self._instrumented_methods.add(method)

    def uninstrument(self, **kwargs):
        return self._uninstrument(**kwargs)

    def _uninstrument(self, **kwargs):
        for method in self._instrumented_methods:
            owner = self._get_parent_object(method)
            setattr(owner, method.__name__, inspect.unwrap(method))
        self._instrumented_methods.clear()

    def _get_parent_object(self, method):
        path = method.__qualname__.split(".")[:-1]
        owner = importlib.import_module(method.__module__)
        for name in path:
            owner = getattr(owner, name)
        return owner

    def _get_methods(self, kwargs):
        methods = kwargs.get("methods", [])
        if not all(callable(method) for method in methods):
            raise TypeError("All methods must be a callable object.")
        return methods

    def _get_max_length(self, kwargs):
        return kwargs.get("max_length", self.DEFAULT_MAX_LENGTH)

    def _create_trace_wrapper_method(self, max_length):
        return python_wrappers(max_length)


# ---------------------------------------------------------------- host code

HOST = '''
def lookup(user_id, fields, *, verbose=False):
    return {"id": user_id, "fields": fields}

def failing(x):
    raise ValueError(x)

async def fetch(x):
    return x

class Repository:
    def get(self, key):
        return key
'''


def host_module(name):
    module = types.ModuleType(name)
    sys.modules[name] = module
    exec(HOST, module.__dict__)
    return module


def raising(call):
    def run():
        try:
            call()
        except ValueError:
            pass

    return run


def main():
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(Dropping()))
    trace.set_tracer_provider(provider)

    native, python = host_module("bench_native_host"), host_module("bench_python_host")
    VEXAFunctionsInstrumentor().instrument(
        methods=[native.lookup, native.failing, native.fetch, native.Repository.get])
    PyInstrumentor().instrument(methods=[python.lookup, python.failing, python.fetch, python.Repository.get])

    table = Table("operation", width=44, columns=("native", "Python", "faster"), targets=1)
    measure = partial(table.compare, check=False, rounds=REPEAT, seconds=0.05)
    print("instrumented call (span work included):")
    measure("  function, 2 arguments and a keyword", lambda: native.lookup(7, "name", verbose=True),
            lambda: python.lookup(7, "name", verbose=True))
    record = {f"field{i}": ["x" * 300, i, {"nested": "y" * 50}] for i in range(20)}
    measure("  function, a 20-key nested dict argument", lambda: native.lookup(1, record),
            lambda: python.lookup(1, record))
    native_repository, python_repository = native.Repository(), python.Repository()
    measure("  method through an instance", lambda: native_repository.get("key"), lambda: python_repository.get("key"))
    measure("  raising function (error path)", raising(lambda: native.failing("bad")),
            raising(lambda: python.failing("bad")))

    async def awaited(module, count):
        for i in range(count):
            await module.fetch(i)

    measure("  coroutine function, 100 awaited calls", lambda: asyncio.run(awaited(native, 100)),
            lambda: asyncio.run(awaited(python, 100)))

    # The same calls on a minimal tracing API of plain objects, so that the
    # wrappers' own work (names, trimming, recording) is most of what is measured.
    class Span:
        def set_attribute(self, key, value):
            pass

        def record_exception(self, exception):
            pass

        def set_status(self, status):
            pass

    class Block:
        span = Span()

        def __enter__(self):
            return self.span

        def __exit__(self, *exc_info):
            return False

    class Tracer:
        block = Block()

        def start_as_current_span(self, name):
            return self.block

    tracer = Tracer()
    minimal = types.SimpleNamespace(get_tracer=lambda name: tracer)
    from vexa_core.telemetry.opentelemetry.instrument import functions

    real = functions.trace
    functions.trace = globals()["trace"] = minimal
    print("instrumented call on a minimal tracing API (the wrappers' own work):")
    measure("  function, 2 arguments and a keyword", lambda: native.lookup(7, "name", verbose=True),
            lambda: python.lookup(7, "name", verbose=True))
    measure("  function, a 20-key nested dict argument", lambda: native.lookup(1, record),
            lambda: python.lookup(1, record))
    measure("  method through an instance", lambda: native_repository.get("key"), lambda: python_repository.get("key"))
    measure("  raising function (error path)", raising(lambda: native.failing("bad")),
            raising(lambda: python.failing("bad")))
    measure("  coroutine function, 100 awaited calls", lambda: asyncio.run(awaited(native, 100)),
            lambda: asyncio.run(awaited(python, 100)))
    functions.trace = globals()["trace"] = real

    print("instrumenting:")
    a, b = host_module("bench_cycle_native"), host_module("bench_cycle_python")

    def cycle_native():
        instrumentor = VEXAFunctionsInstrumentor()
        instrumentor.instrument(methods=[a.lookup, a.Repository.get])
        instrumentor._instrumented_methods.difference_update({a.lookup, a.Repository.get})
        a.lookup, a.Repository.get = a.lookup.__wrapped__, a.Repository.__dict__["get"].__wrapped__

    def cycle_python():
        instrumentor = PyInstrumentor()
        instrumentor.instrument(methods=[b.lookup, b.Repository.get])
        instrumentor._instrumented_methods.difference_update({b.lookup, b.Repository.get})
        b.lookup, b.Repository.get = b.lookup.__wrapped__, b.Repository.__dict__["get"].__wrapped__

    measure("  instrument two callables", cycle_native, cycle_python)
    measure("  instrument with a non-callable (error path)",
            lambda: raising_type(lambda: VEXAFunctionsInstrumentor().instrument(methods=[a.lookup, "x"])),
            lambda: raising_type(lambda: PyInstrumentor().instrument(methods=[b.lookup, "x"])))

    def uninstrument_native():
        VEXAFunctionsInstrumentor().instrument(methods=[a.lookup])
        VEXAFunctionsInstrumentor().uninstrument()

    def uninstrument_python():
        PyInstrumentor().instrument(methods=[b.lookup])
        PyInstrumentor().uninstrument()

    measure("  instrument and uninstrument one function", uninstrument_native, uninstrument_python)

    print("configuration and set-up:")
    measure("  TelemetryConfig()", lambda: TelemetryConfig(), lambda: PyTelemetryConfig())
    measure("  OpenTelemetryConfig(endpoint)", lambda: OpenTelemetryConfig("http://c:4317"),
            lambda: PyOpenTelemetryConfig("http://c:4317"))
    measure("  SentryConfig(dsn, further option)", lambda: SentryConfig("dsn", debug=True),
            lambda: PySentryConfig("dsn", debug=True))
    empty, py_empty = TelemetryConfig(), PyTelemetryConfig()
    measure("  init_telemetry, nothing configured", lambda: init_telemetry(empty), lambda: py_init_telemetry(py_empty))
    no_endpoint, py_no_endpoint = OpenTelemetryConfig(), PyOpenTelemetryConfig()
    measure("  init_otel_with_external_exporter, no endpoint",
            raising(lambda: init_otel_with_external_exporter(no_endpoint)),
            raising(lambda: py_init_otel_with_external_exporter(py_no_endpoint)))
    sentry_sdk.init = lambda **options: None  # the options, not the SDK's own start-up
    config, py_config = SentryConfig("dsn", debug=True), PySentryConfig("dsn", debug=True)
    measure("  init_sentry (SDK init stubbed)", lambda: sentry_initializer.init_sentry(config),
            lambda: py_init_sentry(py_config))


def raising_type(call):
    try:
        call()
    except TypeError:
        pass


if __name__ == "__main__":
    main()
