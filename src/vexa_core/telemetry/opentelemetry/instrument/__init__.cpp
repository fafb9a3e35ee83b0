// vexa_core.telemetry.opentelemetry.instrument
#include "vexa_core/binding/module.hpp"

namespace vexa_core::telemetry::opentelemetry::instrument {

using namespace binding;

// Sets only the docstring; this package re-exports nothing, so the instrumentor is reached through
// its functions submodule.
void exec(Module& m) { m.doc("VEXA Custom OpenTelemetry Instrumentation."); }

}  // namespace vexa_core::telemetry::opentelemetry::instrument
