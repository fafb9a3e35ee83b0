// vexa_core.cache.redis: the cache service over a Redis server.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/binding/operations.hpp"
#include "vexa_core/cache/interface.hpp"

namespace vexa_core::cache::redis {

using namespace binding;

namespace {

void service_init(Scope scope, py::handle self, py::handle host, py::handle port, py::handle db, py::handle password,
                  py::handle tls_enabled) {
    py::object environ = scope.global("os"_id).attr("environ"_id);
    py::object host_ = or_else(host, [&] { return dict_get(environ, "REDIS_HOST"_id); });
    py::object port_ = or_else(port, [&] { return dict_get(environ, "REDIS_PORT"_id); });
    py::object db_ = or_else(db, [&] { return dict_get(environ, "REDIS_DB"_id); });
    py::object password_ = or_else(password, [&] { return dict_get(environ, "REDIS_PASSWORD"_id); });
    py::object tls = hold(tls_enabled);
    if (tls.is_none()) {
        py::object value = call_method(environ, "get"_id, "REDIS_TLS_ENABLED"_id, py::str("false"));
        tls = py::bool_(call_method(value, "lower"_id).equal(py::str("true")));
    }
    if (!truthy(host_) || !truthy(port_))
        raise(scope.global("RedisError"), "Redis Connection requires at least a host and a port");
    py::object connection_class = scope.global(truthy(tls) ? "SSLConnection" : "Connection");
    // Responses are decoded by the pool's connections: a client built over a
    // ready pool ignores its own decoding switch.
    py::object pool = scope.global("ConnectionPool")(py::arg("host") = host_, py::arg("port") = port_, py::arg("db") = db_,
                                                     py::arg("password") = password_,
                                                     py::arg("connection_class") = connection_class,
                                                     py::arg("decode_responses") = true);
    self.attr("client") = scope.global("Redis")(py::arg("connection_pool") = pool);
}

// `self.client.<name>(args...)`, by vectorcall: the client's reply, or null with
// the Python error set.
template <class... A>
Ref client_call(py::handle self, py::handle name, const A&... args) {
    Ref client = try_attribute(self, "client"_id);
    return client ? try_call_method(client, name, args...) : Ref();
}

py::object set(py::handle self, py::handle key, py::handle value, py::handle ttl) {
    return client_call(self, "set"_id, key, value, kw<"ex">(ttl)) ? py::none() : py::object();
}

// `clazz(**members)`, with Python's error when the JSON value is not an object.
Ref build(py::handle clazz, py::handle members) {
    if (!PyDict_Check(members.ptr())) {
        Ref name = try_attribute(clazz, "__qualname__"_id);
        if (name)
            PyErr_Format(PyExc_TypeError, "%S() argument after ** must be a mapping, not %.200s", name.ptr(),
                         Py_TYPE(members.ptr())->tp_name);
        return {};
    }
    Ref no_arguments = steal(PyTuple_New(0));
    return no_arguments ? steal(PyObject_Call(clazz.ptr(), no_arguments.ptr(), members.ptr())) : Ref();
}

py::object get(Scope scope, py::handle self, py::handle key, py::handle clazz) {
    Ref value = client_call(self, "get"_id, key);
    if (!value || value.is_none()) return value;
    int wanted = PyObject_IsTrue(clazz.ptr());
    if (wanted <= 0) return wanted < 0 ? Ref() : value;
    // The module's `json` as the module holds it now: a host may replace it.
    Ref json = scope.try_global("json"_id);
    Ref members = json ? try_call_method(json, "loads"_id, value) : Ref();
    return members ? build(clazz, members) : Ref();
}

py::object delete_(py::handle self, py::handle key) {
    return client_call(self, "delete"_id, key) ? py::none() : py::object();
}

// GET, the comparison and SET as one step of the server's: KEYS[1] is the key,
// ARGV the expected text, the value and the time to live ("" for none).
constexpr char compare_and_set_script[] = R"(if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[3] == '' then redis.call('SET', KEYS[1], ARGV[2]) else redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) end
return 1)";

// The script's SHA1 digest, which names it on the server, its number of keys,
// and the error of a server that has not got it (resolved once).
struct Script {
    py::object sha, keys, no_script;
};

const Script& script() {
    return resolve_once<Script>([] {
        py::object digest = py::module_::import("hashlib").attr("sha1")(py::bytes(compare_and_set_script));
        return Script{digest.attr("hexdigest")(), py::int_(1),
                      py::module_::import("redis.exceptions").attr("NoScriptError")};
    });
}

// The script run by its digest (EVALSHA); sent whole (EVAL, which also keeps it
// on the server) only when the server has not got it: after a restart or a
// SCRIPT FLUSH, and on the first run.
py::object compare_and_set(py::handle self, py::handle key, py::handle expected, py::handle value, py::handle ttl) {
    Ref stored;
    if (expected.is_none()) {
        stored = client_call(self, "set"_id, key, value, kw<"ex">(ttl), kw<"nx">(Py_True));
    } else {
        const Script& known = script();
        py::handle seconds = ttl.is_none() ? ""_id : ttl;
        stored = client_call(self, "evalsha"_id, known.sha, known.keys, key, expected, value, seconds);
        if (!stored && PyErr_ExceptionMatches(known.no_script.ptr())) {
            PyErr_Clear();
            stored = client_call(self, "eval"_id, operator""_id<compare_and_set_script>(), known.keys, key,
                                 expected, value, seconds);
        }
    }
    int truth = stored ? PyObject_IsTrue(stored.ptr()) : -1;
    return truth < 0 ? py::object() : hold(truth ? Py_True : Py_False);
}

constexpr const char* init_doc = R"(Create the service over a connection pool of its own.

Arguments that are not given (falsy) are read from REDIS_HOST, REDIS_PORT,
REDIS_DB and REDIS_PASSWORD; without ``tls_enabled``, TLS is on when
REDIS_TLS_ENABLED is "true" in any letter case. Nothing is sent to the server.

Args:
    host: Redis host.
    port: Redis port.
    db: Database number.
    password: Password.
    tls_enabled: Whether connections use TLS.

Raises:
    RedisError: If there is no host or no port.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Redis cache service.");
    m.import("json");
    m.import("os");
    m.from_import("typing", {"Optional", "Type", "TypeVar", "Union"});
    m.from_import("redis", {"ConnectionPool", "Redis", "RedisError"});
    m.from_import("redis.connection", {"Connection", "SSLConnection"});
    script();
    py::object cache_service = m.from_import("vexa_core.cache.interface", "CacheService");
    m.set("T", typevar("T"));

    Class cls = m.cls("RedisCacheService");
    cls.base(cache_service)
        .doc("Cache service over a Redis server.")
        .method("__init__",
                {arg("self"), kwarg("host", ann::str, py::none()), kwarg("port", ann::int_, py::none()),
                 kwarg("db", ann::int_, py::int_(0)), kwarg("password", ann::str, py::none()),
                 kwarg("tls_enabled", ann::bool_, py::none())},
                ann::None, body(service_init), init_doc);
    implement(cls, interface::operations(Ann::object("vexa_core.cache.redis", "T")),
              {{"set", body(set)}, {"get", body(get)}, {"delete", body(delete_)}, {"compare_and_set", body(compare_and_set)}})
        .build();
}

}  // namespace vexa_core::cache::redis
