// vexa_core.authentication.token.service.create_token_service: issuing access tokens.
#include "vexa_core/authentication/token/service/create_token_service.hpp"

#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::service::create_token_service {

using namespace binding;

// ---------------------------------------------------------------- shared with the other token services

py::object now_seconds(const Scope& scope) {
    py::object now = call_method(call_method(scope.global("datetime"_id), "now"_id), "timestamp"_id);
    PyObject* seconds = PyNumber_Long(now.ptr());
    if (!seconds) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(seconds);
}

py::object lifetime_seconds(py::handle settings) {
    PyObject* lifetime = PyNumber_Multiply(settings.attr("auth_access_token_expire_minutes"_id).ptr(), py::int_(60).ptr());
    if (!lifetime) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(lifetime);
}

py::object signing_key(const Scope& scope, py::handle secret) {
    // The last secret and its key, for the process (owned references, plain C++
    // data). The settings fix the secret once, so this is imported once.
    static PyObject* last_secret = nullptr;
    static PyObject* last_key = nullptr;
    bool cacheable = PyUnicode_CheckExact(secret.ptr());
    if (cacheable && last_secret && (last_secret == secret.ptr() || PyUnicode_Compare(last_secret, secret.ptr()) == 0))
        return py::reinterpret_borrow<py::object>(last_key);
    py::object key = call_method(scope.global("OctKey"_id), "import_key"_id, secret);
    if (cacheable) {
        PyObject* old_secret = last_secret;
        PyObject* old_key = last_key;
        last_secret = Py_NewRef(secret.ptr());
        last_key = Py_NewRef(key.ptr());
        Py_XDECREF(old_secret);
        Py_XDECREF(old_key);
    }
    return key;
}

py::object algorithms(const Scope& scope, py::handle settings) {
    py::object algorithm = settings.attr("auth_algorithm"_id);
    if (PyUnicode_Check(algorithm.ptr()) && PyUnicode_CompareWithASCIIString(algorithm.ptr(), "none") == 0)
        return fail(scope.global("UnsupportedAlgorithmError"_id), "Algorithm of 'none' is not allowed");
    py::list allowed(1);
    allowed[0] = algorithm;
    return allowed;
}

py::object decode_claims(const Scope& scope, py::handle access_token) {
    py::object settings = call(scope.global("AuthenticationDbSettings"_id));
    py::object key = signing_key(scope, settings.attr("auth_secret_key"_id));
    py::object allowed = algorithms(scope, settings);
    if (!allowed) return allowed;
    py::object token = call_method(scope.global("jwt"_id), "decode"_id, access_token, key, allowed);
    return token.attr("claims"_id);
}

py::object state_key(py::handle owner, py::handle client_id, py::handle user_id, py::handle token_id) {
    return call_method(owner, "build_key"_id, "token"_id, py::str(client_id), py::str(user_id), py::str(token_id));
}

py::object state_value(const Scope& scope, py::handle is_revoked, py::handle expires_at) {
    py::dict state;
    state["is_revoked"_id] = is_revoked;
    state["expires_at"_id] = expires_at;
    return call_method(scope.global("json"_id), "dumps"_id, state);
}

py::object fail(py::handle error, const char* message) {
    PyObject* text = PyUnicode_FromString(message);
    if (!text) return {};
    PyErr_SetObject(error.ptr(), text);
    Py_DECREF(text);
    return {};
}

namespace {

// ---------------------------------------------------------------- the service

void service_init(py::handle self, py::handle cache_service, py::handle token_repository) {
    self.attr("cache_service"_id) = cache_service;
    self.attr("token_repository"_id) = token_repository;
}

// int(expiry.replace(tzinfo=None).timestamp())
py::object posix_seconds(py::handle expiry) {
    py::object naive = call_method(expiry, "replace"_id, kw<"tzinfo">(py::none()));
    py::object timestamp = call_method(naive, "timestamp"_id);
    PyObject* seconds = PyNumber_Long(timestamp.ptr());
    if (!seconds) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(seconds);
}

py::object create_token(Scope scope, py::handle self, py::handle user) {
    py::object token_id = call(scope.global("uuid4"_id));
    py::object user_id = user.attr("id"_id);
    py::object client_id = user.attr("client_id"_id);
    py::dict claims;
    claims["sub"_id] = py::str(user_id);
    claims["client_id"_id] = py::str(client_id);
    claims["identifier"_id] = user.attr("identifier"_id);
    claims["jti"_id] = py::str(token_id);
    py::object expiry = unpack_pair(call_method(self, "get_token_expiration"_id)).first;
    py::object access_token = call_method(self, "_create_access_token"_id, claims);
    py::object expires_at = posix_seconds(expiry);
    py::object token = call(scope.global("Token"_id), kw<"id">(token_id), kw<"user_id">(user_id),
                            kw<"client_id">(client_id), kw<"is_revoked">(Py_False), kw<"expires_at">(expires_at));
    call_method(self, "_store_token"_id, token);
    return call(scope.global("TokenComplete"_id), kw<"id">(token_id), kw<"token">(access_token),
                kw<"token_type">("Bearer"_id), kw<"expires_at">(expiry), kw<"is_revoked">(Py_False),
                kw<"user_id">(user_id), kw<"client_id">(client_id));
}

py::object get_token_expiration(Scope scope, py::handle) {
    py::object settings = call(scope.global("AuthenticationDbSettings"_id));
    py::object seconds = lifetime_seconds(settings);
    py::object now = call_method(scope.global("datetime"_id), "now"_id);
    py::object delta = call(scope.global("timedelta"_id), py::int_(0), seconds);  // timedelta(seconds=lifetime)
    PyObject* expiry = PyNumber_Add(now.ptr(), delta.ptr());
    if (!expiry) throw py::error_already_set();
    return py::make_tuple(py::reinterpret_steal<py::object>(expiry), seconds);
}

py::object create_access_token(Scope scope, py::handle, py::handle data) {
    py::object to_encode = PyDict_CheckExact(data.ptr()) ? py::reinterpret_steal<py::object>(PyDict_Copy(data.ptr()))
                                                         : call_method(data, "copy"_id);
    if (!to_encode) throw py::error_already_set();
    py::object settings = call(scope.global("AuthenticationDbSettings"_id));
    py::object key = signing_key(scope, settings.attr("auth_secret_key"_id));
    py::object allowed = algorithms(scope, settings);
    if (!allowed) return allowed;
    py::dict header;
    header["alg"_id] = settings.attr("auth_algorithm"_id);
    return call_method(scope.global("jwt"_id), "encode"_id, header, to_encode, key, allowed);
}

void store_token(Scope scope, py::handle self, py::handle token) {
    call_method(self.attr("token_repository"_id), "create_token"_id, token);
    py::object expires_at = token.attr("expires_at"_id);
    py::object key = state_key(scope.global("CacheService"_id), token.attr("client_id"_id), token.attr("user_id"_id),
                               token.attr("id"_id));
    py::object value = state_value(scope, token.attr("is_revoked"_id), expires_at);
    PyObject* left = PyNumber_Subtract(expires_at.ptr(), now_seconds(scope).ptr());
    if (!left) throw py::error_already_set();
    py::object ttl = py::reinterpret_steal<py::object>(left);
    // Redis refuses a time to live of zero or less. A token that is already
    // expired (a negative lifetime setting) is not cached at all; one that
    // expires within this second is cached for one.
    py::int_ zero(0);
    int expired = PyObject_RichCompareBool(ttl.ptr(), zero.ptr(), Py_LT);
    if (expired < 0) throw py::error_already_set();
    if (expired) return;
    int none_left = PyObject_RichCompareBool(ttl.ptr(), zero.ptr(), Py_EQ);
    if (none_left < 0) throw py::error_already_set();
    if (none_left) ttl = py::int_(1);
    call_method(self.attr("cache_service"_id), "set"_id, key, value, kw<"ttl">(ttl));
}

constexpr const char* init_doc = R"(Initialize the service.

Args:
    cache_service: The cache that holds the state of issued tokens.
    token_repository: The repository of the token table.
)";

constexpr const char* create_token_doc = R"(Issue an access token for a user.

Signs a token naming the user, stores its state (unrevoked, with its expiry in
POSIX seconds) in the token table and then in the cache, for as long as the token
lives.

Args:
    user: The user, who has just proved their identity.

Returns:
    The token with its type ("Bearer") and its expiry date-time.
)";

constexpr const char* get_token_expiration_doc = R"(Compute the expiry of a token issued now.

Returns:
    The expiry as a local date-time without a time zone, and the token lifetime
    in seconds (``auth_access_token_expire_minutes`` times 60).
)";

constexpr const char* create_access_token_doc = R"(Sign a copy of the given claims.

The token is signed with ``auth_secret_key`` and ``auth_algorithm``.

Args:
    data: The claims.

Returns:
    The token in JWS compact serialization.
)";

constexpr const char* store_token_doc = R"(Store the state of a new token: its row, then its cache entry.

The cache entry lives until the token's expiry; a token that has already expired
is not cached.

Args:
    token: The token's ids and expiry.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Create token service.");
    m.import("json");
    m.from_import("datetime", {"datetime", "timedelta"});
    m.from_import("uuid", {"UUID", "uuid4"});
    m.from_import("joserfc", "jwt");
    m.from_import("joserfc.errors", "UnsupportedAlgorithmError");
    m.from_import("joserfc.jwk", "OctKey");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.token.repository.base_repository", "BaseRepository");
    m.from_import("vexa_core.authentication.token.repository.models", {"Token", "TokenComplete"});
    m.from_import("vexa_core.cache.interface", "CacheService");
    const Ann tokens = Ann::object("vexa_core.authentication.token.repository.models", "Token");

    m.cls("CreateTokenService")
        .doc("Create Token Service.")
        .method("__init__",
                {arg("self"), arg("cache_service", Ann::object("vexa_core.cache.interface", "CacheService")),
                 arg("token_repository",
                     Ann::object("vexa_core.authentication.token.repository.base_repository", "BaseRepository"))},
                ann::None, body(service_init), init_doc)
        .method("create_token", {arg("self"), arg("user", Ann::object("vexa_core.authentication.user.repository.models", "User"))},
                Ann::object("vexa_core.authentication.token.repository.models", "TokenComplete"), body(create_token),
                create_token_doc)
        .method("get_token_expiration", {arg("self")}, ann::tuple(ann::datetime, ann::int_),
                body(get_token_expiration), get_token_expiration_doc)
        .method("_create_access_token", {arg("self"), arg("data", ann::dict)}, ann::str, body(create_access_token),
                create_access_token_doc)
        .method("_store_token", {arg("self"), arg("token", tokens)}, ann::None, body(store_token), store_token_doc)
        .build();
}

}  // namespace vexa_core::authentication::token::service::create_token_service
