// vexa_core.authentication.user
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user {

using namespace binding;

void exec(Module&) {}  // a package without a body of its own

}  // namespace vexa_core::authentication::user
