// vexa_core.logger
#include "vexa_core/binding/module.hpp"

namespace vexa_core::logger {

using namespace binding;

// Adds no members to the module; it only passes m its doc text.
void exec(Module& m) { m.doc("Logger Modules."); }

}  // namespace vexa_core::logger
