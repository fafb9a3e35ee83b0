// vexa_core.authentication.token
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::token {

using namespace binding;

// Sets only the package docstring; the token code itself lives in its submodules, such as
// repository.
void exec(Module& m) { m.doc("Token Helpers."); }

}  // namespace vexa_core::authentication::token
