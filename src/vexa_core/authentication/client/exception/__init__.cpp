// vexa_core.authentication.client.exception
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::exception {

using namespace binding;

void exec(Module&) {}  // a package without a body of its own

}  // namespace vexa_core::authentication::client::exception
