// The library's modules: every dotted name the import finder serves, and the
// C++ function that executes it (each defined in the file of its module).
#pragma once

#include "vexa_core/binding/module.hpp"

#include <span>

namespace vexa_core {
void exec(binding::Module&);
namespace exception {
void exec(binding::Module&);
namespace base { void exec(binding::Module&); }
}  // namespace exception
namespace services {
void exec(binding::Module&);
namespace config { void exec(binding::Module&); }
}  // namespace services
namespace plugin {
void exec(binding::Module&);
namespace registry { void exec(binding::Module&); }
namespace handler { void exec(binding::Module&); }
namespace plugin { void exec(binding::Module&); }
namespace manager { void exec(binding::Module&); }
}  // namespace plugin
}  // namespace vexa_core

namespace vexa_core::binding {

struct ModuleEntry {
    const char* name;
    bool package;
    void (*exec)(Module&);
};

inline constexpr ModuleEntry modules[] = {
    {"vexa_core.exception", true, exception::exec},
    {"vexa_core.exception.base", false, exception::base::exec},
    {"vexa_core.services", true, services::exec},
    {"vexa_core.services.config", false, services::config::exec},
    {"vexa_core.plugin", true, plugin::exec},
    {"vexa_core.plugin.registry", false, plugin::registry::exec},
    {"vexa_core.plugin.handler", false, plugin::handler::exec},
    {"vexa_core.plugin.plugin", false, plugin::plugin::exec},
    {"vexa_core.plugin.manager", false, plugin::manager::exec},
};

}  // namespace vexa_core::binding
