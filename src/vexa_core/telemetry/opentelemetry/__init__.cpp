// vexa_core.telemetry.opentelemetry
#include "vexa_core/binding/module.hpp"

namespace vexa_core::telemetry::opentelemetry {

using namespace binding;

// Sets only the docstring; submodules are imported by their full dotted names.
void exec(Module& m) { m.doc("Open Telemetry modules."); }

}  // namespace vexa_core::telemetry::opentelemetry
