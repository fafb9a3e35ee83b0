// vexa_core.services
#include "vexa_core/binding/module.hpp"

namespace vexa_core::services {

using namespace binding;

void exec(Module& m) {
    m.doc("Services module for VEXA Core.");
    // Publishes `ConfigService` from the `config` submodule at package level.
    m.publish({{"config", "ConfigService"}});
}

}  // namespace vexa_core::services
