// vexa_core.helpers
#include "vexa_core/binding/module.hpp"

namespace vexa_core::helpers {

using namespace binding;

// Gives the package module its docstring and defines nothing else.
void exec(Module& m) { m.doc("Module for helpers classes and functions."); }

}  // namespace vexa_core::helpers
