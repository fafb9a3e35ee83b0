// vexa_core.authentication.client.repository
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::repository {

using namespace binding;

// Only sets the docstring; no repository names are bound in this package.
void exec(Module& m) { m.doc("Client repository."); }

}  // namespace vexa_core::authentication::client::repository
