// vexa_core.authentication.plugin.repository
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::plugin::repository {

using namespace binding;

void exec(Module&) {}  // a package without a body of its own

}  // namespace vexa_core::authentication::plugin::repository
