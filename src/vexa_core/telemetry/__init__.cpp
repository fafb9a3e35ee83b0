// vexa_core.telemetry
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::telemetry {

using namespace binding;

void exec(Module& m) { m.doc("Telemetry Modules."); }

}  // namespace vexa_core::telemetry
