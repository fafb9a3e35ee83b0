import json

import pytest

from vexa_core.telemetry.initializer import TelemetryConfig, init_telemetry
from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig
from vexa_core.telemetry.sentry.initializer import SentryConfig


def test_config_keeps_the_very_objects_given():
    sentry, otel = SentryConfig(), OpenTelemetryConfig()
    config = TelemetryConfig(sentry, otel_config=otel)
    assert config.sentry_config is sentry and config.otel_config is otel
    assert vars(TelemetryConfig()) == {"sentry_config": None, "otel_config": None}


def test_nothing_configured_does_nothing():
    assert init_telemetry(TelemetryConfig()) is None
    assert OpenTelemetryConfig.provider is None


def test_missing_endpoint_is_refused_before_anything_is_made(run_python):
    out = run_python(
        """
        from vexa_core.telemetry import TelemetryConfig, OpenTelemetryConfig, init_telemetry
        try:
            init_telemetry(TelemetryConfig(otel_config=OpenTelemetryConfig()))
        except ValueError as error:
            print(error)
        print(OpenTelemetryConfig.provider)
        """
    ).stdout
    assert out.splitlines() == ["Endpoint must be set before initializing OpenTelemetry.", "None"]


def test_sentry_wins_and_otel_config_is_not_read(monkeypatch):
    import sentry_sdk

    calls = []
    monkeypatch.setattr(sentry_sdk, "init", lambda **options: calls.append(options))

    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"otel_config.{name} was read")

    init_telemetry(TelemetryConfig(sentry_config=SentryConfig(dsn="http://key@127.0.0.1:9/1"), otel_config=Untouchable()))
    assert len(calls) == 1 and calls[0]["dsn"] == "http://key@127.0.0.1:9/1"
    assert OpenTelemetryConfig.provider is None


# Each routing runs in its own interpreter: it installs the process's tracer
# provider, propagator and Sentry client. The script reports what it saw as JSON.
ROUTE = """
import json, sentry_sdk
from opentelemetry import trace, propagate
from vexa_core.telemetry import TelemetryConfig, OpenTelemetryConfig, SentryConfig, init_telemetry
from vexa_core.telemetry.opentelemetry import initializer

{setup}

with trace.get_tracer("routing-test").start_as_current_span("routed-span"):
    pass
provider = OpenTelemetryConfig.provider
if provider is not None:
    provider.force_flush()
sentry_sdk.capture_message("routed-message")
sentry_sdk.flush(timeout=60)  # its default bound, 2 s, is short for a loaded machine
processors = [type(p).__name__ for p in provider._active_span_processor._span_processors] if provider else []
exporters = [type(p.span_exporter).__module__ for p in provider._active_span_processor._span_processors
             if hasattr(p, "span_exporter")] if provider else []
print(json.dumps({{
    "global_is_shared": provider is not None and trace.get_tracer_provider() is provider,
    "processors": processors,
    "exporters": exporters,
    "propagator": type(propagate.get_global_textmap()).__name__,
    "sentry_instrumenter": sentry_sdk.get_client().options.get("instrumenter"),
    "sentry_active": sentry_sdk.get_client().is_active(),
}}))
"""


def route(run_python, setup):
    return json.loads(run_python(ROUTE.format(setup=setup)).stdout.splitlines()[-1])


def test_sentry_alone(run_python, sentry_server, otlp_http_collector):
    seen = route(
        run_python,
        f"init_telemetry(TelemetryConfig(SentryConfig(dsn={sentry_server.dsn!r}), "
        f"OpenTelemetryConfig(endpoint={otlp_http_collector.endpoint!r}, use_grpc=False)))",
    )
    assert seen["processors"] == [] and not seen["global_is_shared"]
    assert seen["sentry_active"] and seen["sentry_instrumenter"] == "sentry"
    messages = [payload.get("message") for header, payload in sentry_server.items() if header.get("type") == "event"]
    assert "routed-message" in messages
    assert otlp_http_collector.span_names() == []


def test_sentry_bridged_to_opentelemetry(run_python, sentry_server):
    seen = route(
        run_python,
        f"init_telemetry(TelemetryConfig(SentryConfig(dsn={sentry_server.dsn!r}, traces_sample_rate=1.0, "
        f"open_telemetry_config=OpenTelemetryConfig())))",
    )
    assert seen["global_is_shared"] and seen["processors"] == ["SentrySpanProcessor"]
    assert seen["propagator"] == "SentryPropagator"
    assert seen["sentry_instrumenter"] == "otel"
    transactions = [payload for header, payload in sentry_server.items() if header.get("type") == "transaction"]
    assert [t["transaction"] for t in transactions] == ["routed-span"]


@pytest.mark.parametrize("use_grpc", [True, False], ids=["grpc", "http"])
def test_opentelemetry_with_external_exporter(run_python, otlp_grpc_collector, otlp_http_collector, use_grpc):
    collector = otlp_grpc_collector if use_grpc else otlp_http_collector
    seen = route(
        run_python,
        f"init_telemetry(TelemetryConfig(otel_config=OpenTelemetryConfig(endpoint={collector.endpoint!r}, "
        f"use_grpc={use_grpc}, headers={{'x-team': 'core'}})))",
    )
    assert seen["global_is_shared"] and seen["processors"] == ["BatchSpanProcessor"]
    assert seen["exporters"] == ["opentelemetry.exporter.otlp.proto.%s.trace_exporter" % ("grpc" if use_grpc else "http")]
    assert seen["propagator"] != "SentryPropagator"
    assert not seen["sentry_active"]
    assert collector.span_names() == ["routed-span"]
    if not use_grpc:
        assert otlp_http_collector.headers()[0]["x-team"] == "core"
