// vexa_core.telemetry
#include "vexa_core/binding/module.hpp"

namespace vexa_core::telemetry {

using namespace binding;

// Fills the package module: re-exports the configuration classes and init_telemetry from their
// submodules under their own names, and lists exactly those five in __all__.
void exec(Module& m) {
    m.doc("Telemetry Modules.");
    m.from_import("vexa_core.telemetry.initializer", {"TelemetryConfig", "init_telemetry"});
    m.from_import("vexa_core.telemetry.opentelemetry.initializer", {"FastAPIConfig", "OpenTelemetryConfig"});
    m.from_import("vexa_core.telemetry.sentry.initializer", "SentryConfig");
    m.all({"OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry", "FastAPIConfig"});
}

}  // namespace vexa_core::telemetry
