// vexa_core.plugin
#include "vexa_core/binding/module.hpp"

namespace vexa_core::plugin {

using namespace binding;

// Only the package docstring is set; the package defines no names.
void exec(Module& m) { m.doc("Plugin Modules."); }

}  // namespace vexa_core::plugin
