// vexa_core.authentication.user.helper
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user::helper {

using namespace binding;

// Sets only the package docstring; the user helpers are defined in the helper submodule.
void exec(Module& m) { m.doc("User helpers."); }

}  // namespace vexa_core::authentication::user::helper
