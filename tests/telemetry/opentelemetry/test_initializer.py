import json
import typing

from opentelemetry.sdk.trace import TracerProvider

from vexa_core.telemetry.opentelemetry.initializer import FastAPIConfig, OpenTelemetryConfig

DEFAULTS = {
    "endpoint": "",
    "trace_sampler": None,
    "headers": None,
    "attributes": {},
    "use_grpc": True,
    "fastapi_config": None,
    "use_langchain": False,
    "use_httpx": True,
    "use_requests": True,
    "disable_sentry_distributed_tracing": False,
}


def test_config_defaults_and_class_attribute():
    assert vars(OpenTelemetryConfig()) == DEFAULTS
    assert OpenTelemetryConfig.provider is None
    assert OpenTelemetryConfig.__annotations__ == {"provider": typing.Optional[TracerProvider]}
    assert list(DEFAULTS) == list(vars(OpenTelemetryConfig()))


def test_config_stores_its_arguments_unchanged():
    empty, headers, app = {}, {"k": "v"}, object()
    fastapi_config = FastAPIConfig(app)
    config = OpenTelemetryConfig("collector:4317", None, headers, empty, 0, fastapi_config, 1, "", None, "yes")
    assert config.attributes is empty and config.headers is headers and config.fastapi_config is fastapi_config
    assert (config.use_grpc, config.use_langchain, config.use_httpx, config.use_requests) == (0, 1, "", None)
    assert config.disable_sentry_distributed_tracing == "yes"
    assert fastapi_config.app is app
    assert OpenTelemetryConfig().attributes is not OpenTelemetryConfig().attributes
    assert "provider" not in vars(config)


def report(run_python, code, **format_values):
    """Runs set-up code in a fresh interpreter; returns its printed lines and the
    JSON it printed last."""
    lines = run_python(code.format(**format_values)).stdout.splitlines()
    return lines[:-1], json.loads(lines[-1])


def test_second_setup_merges_resource_and_keeps_provider(run_python, otlp_http_collector):
    lines, seen = report(
        run_python,
        """
        import json
        from opentelemetry import trace
        from opentelemetry.sdk.trace.sampling import ALWAYS_ON, TraceIdRatioBased
        from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig, init_otel_with_external_exporter
        first = OpenTelemetryConfig({endpoint!r}, trace_sampler=ALWAYS_ON, attributes={{"a": 1, "b": 2}}, use_grpc=False)
        init_otel_with_external_exporter(first)
        provider = OpenTelemetryConfig.provider
        init_otel_with_external_exporter(OpenTelemetryConfig({endpoint!r}, trace_sampler=TraceIdRatioBased(0.0),
                                                             attributes={{"a": 2, "c": 3}}, use_grpc=False))
        merged = dict(provider.resource.attributes)
        init_otel_with_external_exporter(OpenTelemetryConfig({endpoint!r}, use_grpc=False))
        with trace.get_tracer("t").start_as_current_span("twice"):
            pass
        provider.force_flush()
        print(json.dumps({{
            "same": OpenTelemetryConfig.provider is provider and trace.get_tracer_provider() is provider,
            "sampler_kept": provider.sampler is ALWAYS_ON,
            "merged": merged,
            "last": dict(provider.resource.attributes),
            "processors": len(provider._active_span_processor._span_processors),
        }}))
        """,
        endpoint=otlp_http_collector.endpoint,
    )
    assert lines == [
        "Current resource attributes: {'a': 1, 'b': 2}",
        "Current resource attributes: {'a': 2, 'b': 2, 'c': 3}",
    ]
    assert seen == {
        "same": True,
        "sampler_kept": True,
        "merged": {"a": 2, "b": 2, "c": 3},
        "last": {"a": 2, "b": 2, "c": 3},
        "processors": 3,
    }
    assert otlp_http_collector.span_names() == ["twice"] * 3


def test_the_resource_line_goes_through_the_interpreters_print(run_python, otlp_http_collector):
    # A host that replaces print (to route it into its logs) sees the line.
    _, seen = report(
        run_python,
        """
        import builtins, json
        from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig, init_otel_with_external_exporter
        printed, original = [], builtins.print
        builtins.print = lambda *args, **kwargs: printed.append(args)
        init_otel_with_external_exporter(OpenTelemetryConfig({endpoint!r}, attributes={{"a": 1}}, use_grpc=False))
        init_otel_with_external_exporter(OpenTelemetryConfig({endpoint!r}, attributes={{"b": 2}}, use_grpc=False))
        builtins.print = original
        print(json.dumps([list(args) for args in printed]))
        """,
        endpoint=otlp_http_collector.endpoint,
    )
    assert seen == [["Current resource attributes: {'a': 1}"]]


def test_exporter_gets_exactly_endpoint_and_headers(run_python):
    _, seen = report(
        run_python,
        """
        import json
        from vexa_core.telemetry.opentelemetry import initializer
        calls = []
        class Recorder:
            def __init__(self, *args, **kwargs):
                calls.append([self.kind, list(args), kwargs])
            def export(self, spans): pass
            def shutdown(self): pass
            def force_flush(self, timeout_millis=None): return True
        initializer.OTLPSpanExporter = type("Grpc", (Recorder,), {{"kind": "grpc"}})
        initializer.OTLPHTTPSpanExporter = type("Http", (Recorder,), {{"kind": "http"}})
        base = dict(use_httpx=False, use_requests=False, disable_sentry_distributed_tracing=True)
        initializer.init_otel_with_external_exporter(initializer.OpenTelemetryConfig("http://c:4317", **base))
        initializer.init_otel_with_external_exporter(
            initializer.OpenTelemetryConfig("http://c:4318/v1/traces", headers={{"h": "1"}}, use_grpc=False, **base))
        from opentelemetry import propagate
        calls.append(type(propagate.get_global_textmap()).__name__)
        print(json.dumps(calls))
        """,
    )
    assert seen == [
        ["grpc", [], {"endpoint": "http://c:4317", "headers": None}],
        ["http", [], {"endpoint": "http://c:4318/v1/traces", "headers": {"h": "1"}}],
        "CompositePropagator",
    ]


def test_sentry_bridge_without_endpoint(run_python):
    _, seen = report(
        run_python,
        """
        import json
        from opentelemetry import propagate, trace
        from opentelemetry.instrumentation.httpx import HTTPXClientInstrumentor
        from opentelemetry.instrumentation.langchain import LangchainInstrumentor
        from opentelemetry.instrumentation.requests import RequestsInstrumentor
        from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig, init_otel_sentry
        init_otel_sentry(OpenTelemetryConfig())
        provider = OpenTelemetryConfig.provider
        print(json.dumps({{
            "attributes": dict(provider.resource.attributes),
            "sampler": type(provider.sampler).__name__,
            "processors": [type(p).__name__ for p in provider._active_span_processor._span_processors],
            "global": trace.get_tracer_provider() is provider,
            "propagator": type(propagate.get_global_textmap()).__name__,
            "httpx": HTTPXClientInstrumentor().is_instrumented_by_opentelemetry,
            "requests": RequestsInstrumentor().is_instrumented_by_opentelemetry,
            "langchain": LangchainInstrumentor().is_instrumented_by_opentelemetry,
        }}))
        """,
    )
    assert seen == {
        "attributes": {},
        "sampler": "ParentBased",
        "processors": ["SentrySpanProcessor"],
        "global": True,
        "propagator": "SentryPropagator",
        "httpx": True,
        "requests": True,
        "langchain": False,
    }


def test_bridge_can_leave_propagator_and_instruments_what_is_asked(run_python):
    _, seen = report(
        run_python,
        """
        import json
        from fastapi import FastAPI
        from opentelemetry import propagate
        from opentelemetry.instrumentation.httpx import HTTPXClientInstrumentor
        from opentelemetry.instrumentation.langchain import LangchainInstrumentor
        from opentelemetry.instrumentation.requests import RequestsInstrumentor
        from vexa_core.telemetry.opentelemetry.initializer import FastAPIConfig, OpenTelemetryConfig, init_otel_sentry
        app = FastAPI()
        init_otel_sentry(OpenTelemetryConfig(fastapi_config=FastAPIConfig(app), use_langchain=True, use_httpx=False,
                                             use_requests=False, disable_sentry_distributed_tracing=True))
        print(json.dumps({{
            "propagator": type(propagate.get_global_textmap()).__name__,
            "fastapi": getattr(app, "_is_instrumented_by_opentelemetry", False),
            "langchain": LangchainInstrumentor().is_instrumented_by_opentelemetry,
            "httpx": HTTPXClientInstrumentor().is_instrumented_by_opentelemetry,
            "requests": RequestsInstrumentor().is_instrumented_by_opentelemetry,
        }}))
        """,
    )
    assert seen == {"propagator": "CompositePropagator", "fastapi": True, "langchain": True, "httpx": False,
                    "requests": False}


def test_failing_instrumentation_keeps_what_was_done(run_python):
    _, seen = report(
        run_python,
        """
        import json
        from opentelemetry import trace
        from vexa_core.telemetry.opentelemetry import initializer
        def broken():
            raise RuntimeError("langchain is broken")
        initializer._init_langchain = broken
        try:
            initializer.init_otel_sentry(initializer.OpenTelemetryConfig(use_langchain=True))
        except RuntimeError as error:
            message = str(error)
        from opentelemetry.instrumentation.httpx import HTTPXClientInstrumentor
        provider = initializer.OpenTelemetryConfig.provider
        print(json.dumps([message, trace.get_tracer_provider() is provider,
                          len(provider._active_span_processor._span_processors),
                          HTTPXClientInstrumentor().is_instrumented_by_opentelemetry]))
        """,
    )
    assert seen == ["langchain is broken", True, 1, False]
