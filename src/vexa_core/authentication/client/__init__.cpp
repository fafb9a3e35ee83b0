// vexa_core.authentication.client
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client {

using namespace binding;

// Only sets the package docstring; no names are bound here.
void exec(Module& m) { m.doc("Authentication Client."); }

}  // namespace vexa_core::authentication::client
