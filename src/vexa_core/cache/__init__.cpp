// vexa_core.cache
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::cache {

using namespace binding;

void exec(Module& m) {
    m.doc("Cache services.");
    m.exports({{"vexa_core.cache.interface", "CacheService"}, {"vexa_core.cache.redis", "RedisCacheService"}});
}

}  // namespace vexa_core::cache
