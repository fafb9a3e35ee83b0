// vexa_core.cache
#include "vexa_core/binding/module.hpp"

namespace vexa_core::cache {

using namespace binding;

// Gives the package its docstring and publishes CacheService and RedisCacheService, paired with
// the interface and redis submodules.
void exec(Module& m) {
    m.doc("Cache services.");
    m.publish({{"interface", "CacheService"}, {"redis", "RedisCacheService"}});
}

}  // namespace vexa_core::cache
