// vexa_core.cache.config: the process-wide Redis settings.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/settings.hpp"

namespace vexa_core::cache::config {

using namespace binding;

namespace {

// The name that Python's name mangling gives `__initialized` inside class `CacheSettings`.
constexpr const char* initialized = "_CacheSettings__initialized";

// The flag is set last, after every value is set and checked, so a construction that raises
// ValueError leaves it false and the next construction reads everything again.
void settings_init(Scope scope, py::handle self, py::handle redis_host, py::handle redis_port, py::handle redis_db,
                   py::handle redis_password, py::handle redis_tls_enabled) {
    if (settings_initialized(scope, self, initialized)) return;
    Environment env(scope);
    // With zero as the fallback, an unset REDIS_PORT gives 0, which fails the port check, and an
    // unset REDIS_DB gives database 0.
    py::int_ zero(0);
    // With no fallback, an empty REDIS_HOST stays empty and fails the host check.
    self.attr("redis_host") = env.setting(redis_host, "REDIS_HOST"_id);
    self.attr("redis_port") = env.int_setting(redis_port, "REDIS_PORT"_id, zero);
    if (!truthy(self.attr("redis_host")))
        raise(PyExc_ValueError, "redis_host must be provided via param or REDIS_HOST env var");
    if (!truthy(self.attr("redis_port")))
        raise(PyExc_ValueError, "redis_port must be provided via param or REDIS_PORT env var");
    self.attr("redis_db") = env.int_setting(redis_db, "REDIS_DB"_id, zero);
    // A falsy password argument falls back to REDIS_PASSWORD. For TLS below, only None reads the
    // environment, so an explicit False is kept.
    self.attr("redis_password") = env.setting(redis_password, "REDIS_PASSWORD"_id);
    // TLS is off for "false", "0", "no" and "off" and for an empty or missing value.
    self.attr("redis_tls_enabled") = redis_tls_enabled.is_none() ? py::bool_(env.flag("REDIS_TLS_ENABLED"_id))
                                                                 : hold(redis_tls_enabled);
    self.attr(initialized) = true;
}

// `settings_init_doc` appends this to the text that every settings `__init__` shares.
constexpr const char* init_sections = R"(Args:
    redis_host: Redis host (REDIS_HOST).
    redis_port: Redis port (REDIS_PORT).
    redis_db: Database number (REDIS_DB, default 0).
    redis_password: Password (REDIS_PASSWORD).
    redis_tls_enabled: Whether to use TLS; when not given, REDIS_TLS_ENABLED turns it
        on unless it is empty or one of "false", "0", "no" and "off".

Raises:
    ValueError: If no host or no port is given, or a number does not convert.
)";

}  // namespace

// `os` is imported because `Environment` reads this module's `os` global; `Optional` is needed for
// the annotations.
void exec(Module& m) {
    m.doc("Redis cache settings.");
    m.import("os");
    m.from_import("typing", "Optional");
    const Ann optional_str = ann::Optional(ann::str);

    Class cls = m.cls("CacheSettings");
    cls.doc("Process-wide Redis connection settings, from arguments, environment variables or defaults.");
    // The flag and `_instance` come first. Host and port are only annotated, with no class
    // default, while the other three get class defaults.
    settings_state(cls, initialized)
        .declare("redis_host", ann::str)
        .declare("redis_port", ann::int_)
        .class_attribute("redis_db", ann::int_, py::int_(0))
        .class_attribute("redis_password", optional_str, py::none())
        .class_attribute("redis_tls_enabled", ann::bool_, py::bool_(false));
    // Every keyword defaults to None, so `__init__` falls back to the environment for any value
    // not passed.
    settings_new(cls, initialized)
        .method("__init__",
                {arg("self"), kwarg("redis_host", optional_str, py::none()),
                 kwarg("redis_port", ann::Optional(ann::int_), py::none()), kwarg("redis_db", ann::Optional(ann::int_), py::none()),
                 kwarg("redis_password", optional_str, py::none()),
                 kwarg("redis_tls_enabled", ann::Optional(ann::bool_), py::none())},
                ann::None, body(settings_init), settings_init_doc(init_sections).c_str())
        .build();
}

}  // namespace vexa_core::cache::config
