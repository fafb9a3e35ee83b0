// vexa_core.authentication.common
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::common {

using namespace binding;

// Gives the package module its docstring and nothing else; it defines no functions or attributes
// of its own.
void exec(Module& m) { m.doc("Common helpers of the authentication modules."); }

}  // namespace vexa_core::authentication::common
