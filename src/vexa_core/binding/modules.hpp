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
namespace cache {
void exec(binding::Module&);
namespace interface { void exec(binding::Module&); }
namespace config { void exec(binding::Module&); }
namespace redis { void exec(binding::Module&); }
}  // namespace cache
namespace helpers {
void exec(binding::Module&);
namespace json { void exec(binding::Module&); }
}  // namespace helpers
namespace authentication {
void exec(binding::Module&);
namespace config { void exec(binding::Module&); }
namespace constants { void exec(binding::Module&); }
namespace common {
void exec(binding::Module&);
namespace base64_helper { void exec(binding::Module&); }
}  // namespace common
namespace security {
void exec(binding::Module&);
namespace hash { void exec(binding::Module&); }
namespace argon2 { void exec(binding::Module&); }
namespace encryption_manager { void exec(binding::Module&); }
}  // namespace security
}  // namespace authentication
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
    {"vexa_core.cache", true, cache::exec},
    {"vexa_core.cache.interface", false, cache::interface::exec},
    {"vexa_core.cache.config", false, cache::config::exec},
    {"vexa_core.cache.redis", false, cache::redis::exec},
    {"vexa_core.helpers", true, helpers::exec},
    {"vexa_core.helpers.json", false, helpers::json::exec},
    {"vexa_core.authentication", true, authentication::exec},
    {"vexa_core.authentication.config", false, authentication::config::exec},
    {"vexa_core.authentication.constants", false, authentication::constants::exec},
    {"vexa_core.authentication.common", true, authentication::common::exec},
    {"vexa_core.authentication.common.base64_helper", false, authentication::common::base64_helper::exec},
    {"vexa_core.authentication.security", true, authentication::security::exec},
    {"vexa_core.authentication.security.hash", false, authentication::security::hash::exec},
    {"vexa_core.authentication.security.argon2", false, authentication::security::argon2::exec},
    {"vexa_core.authentication.security.encryption_manager", false, authentication::security::encryption_manager::exec},
    {"vexa_core.plugin", true, plugin::exec},
    {"vexa_core.plugin.registry", false, plugin::registry::exec},
    {"vexa_core.plugin.handler", false, plugin::handler::exec},
    {"vexa_core.plugin.plugin", false, plugin::plugin::exec},
    {"vexa_core.plugin.manager", false, plugin::manager::exec},
};

}  // namespace vexa_core::binding
