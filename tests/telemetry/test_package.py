import importlib
import types

import pytest

NAMES = ["OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry", "FastAPIConfig"]


def test_publishes_the_five_names_in_order():
    telemetry = importlib.import_module("vexa_core.telemetry")
    assert telemetry.__all__ == NAMES
    from vexa_core.telemetry.initializer import TelemetryConfig
    from vexa_core.telemetry.opentelemetry.initializer import FastAPIConfig, OpenTelemetryConfig
    from vexa_core.telemetry.sentry.initializer import SentryConfig

    assert telemetry.TelemetryConfig is TelemetryConfig
    assert telemetry.OpenTelemetryConfig is OpenTelemetryConfig
    assert telemetry.FastAPIConfig is FastAPIConfig
    assert telemetry.SentryConfig is SentryConfig


def test_star_import_binds_exactly_the_five_names():
    namespace = {}
    exec("from vexa_core.telemetry import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(NAMES)


@pytest.mark.parametrize(
    "name", ["vexa_core.telemetry.opentelemetry", "vexa_core.telemetry.opentelemetry.instrument", "vexa_core.telemetry.sentry"]
)
def test_subpackages_hold_only_their_docstring(name):
    package = importlib.import_module(name)
    # Its one path entry, served by the library's path hook, lists its submodules.
    assert package.__path__ == [importlib.import_module("vexa_core").__file__ + "/" + name.replace(".", "/")]
    assert not hasattr(package, "__all__")
    # Only submodules that something else loaded may appear beside the docstring.
    assert all(isinstance(value, types.ModuleType) for key, value in vars(package).items() if not key.startswith("__"))


def test_loading_the_package_leaves_the_instrumentors_unloaded(run_python):
    run_python(
        """
        import sys
        import vexa_core.telemetry
        assert "vexa_core.telemetry.initializer" in sys.modules
        assert "sentry_sdk" in sys.modules and "fastapi" in sys.modules
        assert "vexa_core.telemetry.opentelemetry.instrument" not in sys.modules
        assert "vexa_core.telemetry.opentelemetry.instrument.functions" not in sys.modules
        """
    )
