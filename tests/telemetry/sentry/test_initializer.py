import pytest
import sentry_sdk

from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig
from vexa_core.telemetry.sentry.initializer import SentryConfig, init_sentry

BUILT = ["dsn", "environment", "release", "traces_sampler", "send_default_pii", "profiles_sample_rate"]


@pytest.fixture
def sdk_calls(monkeypatch):
    """Records the calls of sentry_sdk.init instead of initialising the SDK."""
    calls = []

    def init(*args, **options):
        calls.append((args, options))

    monkeypatch.setattr(sentry_sdk, "init", init)
    return calls


def test_config_stores_fields_and_further_options():
    sampler, otel = (lambda context: 1.0), OpenTelemetryConfig()
    config = SentryConfig("dsn", "prod", "1.2", 0.5, True, sampler, otel, max_breadcrumbs=5, debug=False)
    assert vars(config) == {
        "dsn": "dsn",
        "environment": "prod",
        "release": "1.2",
        "profiles_sample_rate": 0.5,
        "send_default_pii": True,
        "traces_sampler": sampler,
        "open_telemetry_config": otel,
        "additional_options": {"max_breadcrumbs": 5, "debug": False},
    }
    assert list(config.additional_options) == ["max_breadcrumbs", "debug"]
    assert SentryConfig().additional_options == {} and SentryConfig().additional_options is not SentryConfig().additional_options
    assert SentryConfig.__doc__.startswith("Configuration object for Sentry initialization.")


@pytest.mark.parametrize("call", [lambda: init_sentry(), lambda: init_sentry(None), lambda: init_sentry(config=None)])
def test_default_passes_the_six_options_as_none(sdk_calls, call):
    assert call() is None
    assert sdk_calls == [((), dict.fromkeys(BUILT))]
    assert list(sdk_calls[0][1]) == BUILT


@pytest.mark.parametrize(
    "config, expected",
    [
        (SentryConfig(dsn="http://k@127.0.0.1:9/1"), {**dict.fromkeys(BUILT), "dsn": "http://k@127.0.0.1:9/1"}),
        (SentryConfig(release="r", debug=True, dsn_extra=1), {**dict.fromkeys(BUILT), "release": "r", "debug": True, "dsn_extra": 1}),
        (SentryConfig(dsn="a", environment="e", dsn_override=None), {**dict.fromkeys(BUILT), "dsn": "a", "environment": "e", "dsn_override": None}),
    ],
)
def test_options_reach_the_sdk(sdk_calls, config, expected):
    init_sentry(config)
    assert sdk_calls == [((), expected)]
    assert OpenTelemetryConfig.provider is None


def test_further_option_replaces_a_built_one(sdk_calls):
    config = SentryConfig(dsn="a")
    config.additional_options = [("dsn", "b"), ("environment", "x")]  # pairs are accepted as dict.update does
    init_sentry(config)
    assert sdk_calls[0][1]["dsn"] == "b" and sdk_calls[0][1]["environment"] == "x"


def test_bridge_runs_first_and_instrumenter_may_be_overridden(run_python):
    out = run_python(
        """
        import sentry_sdk
        from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig
        from vexa_core.telemetry.sentry import initializer
        def init(**options):
            print(options["instrumenter"], OpenTelemetryConfig.provider is not None)
        sentry_sdk.init = init
        initializer.init_sentry(initializer.SentryConfig(open_telemetry_config=OpenTelemetryConfig(endpoint="")))
        initializer.init_sentry(initializer.SentryConfig(open_telemetry_config=OpenTelemetryConfig(), instrumenter="sentry"))
        print(len(OpenTelemetryConfig.provider._active_span_processor._span_processors))
        """
    ).stdout
    assert out.splitlines() == ["otel True", "Current resource attributes: {}", "sentry True", "2"]


def test_bridge_failure_stops_before_the_sdk(run_python):
    out = run_python(
        """
        import sentry_sdk
        from vexa_core.telemetry.opentelemetry import initializer as otel
        from vexa_core.telemetry.sentry import initializer
        sentry_sdk.init = lambda **options: print("sdk initialised")
        def broken(config):
            raise RuntimeError("bridge failed")
        initializer.init_otel_sentry = broken
        try:
            initializer.init_sentry(initializer.SentryConfig(open_telemetry_config=otel.OpenTelemetryConfig()))
        except RuntimeError as error:
            print(error)
        """
    ).stdout
    assert out.splitlines() == ["bridge failed"]
