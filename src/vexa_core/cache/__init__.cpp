// vexa_core.cache
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::cache {

using namespace binding;

void exec(Module& m) {
    m.doc("Cache services.");
    m.from_import("vexa_core.cache.interface", "CacheService");
    m.from_import("vexa_core.cache.redis", "RedisCacheService");
    m.all({"CacheService", "RedisCacheService"});
}

}  // namespace vexa_core::cache
