// vexa_core.authentication.plugin
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::plugin {

using namespace binding;

// Only the package docstring is set; the repository subpackage holds the interface.
void exec(Module& m) { m.doc("Plugin Authentication Modules."); }

}  // namespace vexa_core::authentication::plugin
