// vexa_core.telemetry.sentry
#include "vexa_core/binding/module.hpp"

namespace vexa_core::telemetry::sentry {

using namespace binding;

// Gives the package module its docstring and nothing else; it defines no names of its own.
void exec(Module& m) { m.doc("Sentry Modules."); }

}  // namespace vexa_core::telemetry::sentry
