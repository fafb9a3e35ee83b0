// vexa_core: the package root.
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core {

using namespace binding;

// Gives the package its docstring and sets `__cached__` to None, then binds four classes from
// their submodules into the package namespace.
void exec(Module& m) {
    m.doc("VEXA Core Library Module.");
    m.set("__cached__", py::none());

    m.from_import("vexa_core.plugin.handler", "PluginHandler");
    m.from_import("vexa_core.plugin.manager", "PluginManager");
    m.from_import("vexa_core.plugin.plugin", "Plugin");
    m.from_import("vexa_core.services.config", "ConfigService");

    // `__all__` holds exactly the four imported names, so `from vexa_core import *` brings in
    // those and nothing else.
    m.all({"PluginManager", "PluginHandler", "Plugin", "ConfigService"});
}

}  // namespace vexa_core
