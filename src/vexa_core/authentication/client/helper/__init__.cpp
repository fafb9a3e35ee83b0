// vexa_core.authentication.client.helper
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::helper {

using namespace binding;

// Only sets the package docstring; this package binds no names itself.
void exec(Module& m) { m.doc("Client helpers."); }

}  // namespace vexa_core::authentication::client::helper
