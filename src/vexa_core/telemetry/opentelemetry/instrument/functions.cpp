// vexa_core.telemetry.opentelemetry.instrument.functions
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::telemetry::opentelemetry::instrument::functions {

using namespace binding;

void exec(Module& m) { m.doc("OpenTelemetry Instrumentor for generic class and module functions."); }

}  // namespace vexa_core::telemetry::opentelemetry::instrument::functions
