// vexa_core.authentication.token.service.verify_token_service: verifying access tokens, with a sliding expiry.
#include "vexa_core/authentication/token/service/create_token_service.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::service::verify_token_service {

using namespace binding;
using namespace create_token_service;

namespace {

void service_init(py::handle self, py::handle client_aware_service, py::handle cache_service, py::handle create_token_service,
                  py::handle token_repository) {
    self.attr("client_aware_service"_id) = client_aware_service;
    self.attr("cache_service"_id) = cache_service;
    self.attr("create_token_service"_id) = create_token_service;
    self.attr("token_repository"_id) = token_repository;
}

bool less_than(py::handle a, py::handle b) {
    int less = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (less < 0) throw py::error_already_set();
    return less;
}

// The state a cache entry holds, as a Token of the three ids: the entry's JSON must
// hold "is_revoked" (a KeyError otherwise); "expires_at" may be missing.
py::object cached_state(const Scope& scope, py::handle cached, py::handle client_id, py::handle user_id,
                        py::handle token_id) {
    py::object data = call_method(scope.global("json"_id), "loads"_id, cached);
    py::object is_revoked = py::reinterpret_borrow<py::object>(data)["is_revoked"_id];
    py::object expires_at = dict_get(data, "expires_at"_id);
    return call(scope.global("Token"_id), kw<"id">(token_id), kw<"user_id">(user_id), kw<"client_id">(client_id),
                kw<"is_revoked">(is_revoked), kw<"expires_at">(expires_at));
}

bool revoked(const Scope& scope, py::handle cached, py::handle client_id, py::handle user_id, py::handle token_id) {
    return truthy(cached) && truthy(cached_state(scope, cached, client_id, user_id, token_id).attr("is_revoked"_id));
}

py::object verify_token_and_get_user_id(Scope scope, py::handle self, py::handle api_key, py::handle access_token) {
    py::object client_id = call_method(self.attr("client_aware_service"_id), "get_client_id_by_api_key"_id, api_key);
    if (!truthy(client_id)) return fail(scope.global("InvalidClientException"_id), "Client not found.");
    py::object claims = decode_claims(scope, access_token);
    if (!claims) return claims;
    py::object user_text = dict_get(claims, "sub"_id);
    py::object token_text = dict_get(claims, "jti"_id);
    if (!truthy(user_text) || !truthy(token_text)) return fail(scope.global("InvalidTokenError"_id), "Invalid token claims.");
    py::object UUID = scope.global("UUID"_id);
    py::object user_id = call(UUID, user_text);
    py::object token_id = call(UUID, token_text);
    py::object state = call_method(self, "_get_token"_id, client_id, user_id, token_id);
    if (state.is_none() || truthy(state.attr("is_revoked"_id)))
        return fail(scope.global("UnauthorizedException"_id), "Token not found.");
    if (!truthy(state.attr("expires_at"_id))) {
        // A cached state without an expiry: the token's own "exp" claim decides.
        py::object exp = dict_get(claims, "exp"_id);
        if (!truthy(exp)) return fail(scope.global("InvalidTokenError"_id), "Invalid token data: missing expiration.");
        PyObject* seconds = PyNumber_Long(exp.ptr());
        if (!seconds) return {};
        state.attr("expires_at"_id) = py::reinterpret_steal<py::object>(seconds);
    }
    py::object now = now_seconds(scope);
    if (less_than(state.attr("expires_at"_id), now)) return fail(scope.global("ExpiredTokenError"_id), "Token has expired");
    call_method(self, "_extend_token_if_needed"_id, state, now);
    return call(UUID, user_text);
}

void extend_token_if_needed(Scope scope, py::handle self, py::handle token_data, py::handle current_timestamp) {
    py::object lifetime =
        unpack_pair(call_method(self.attr("create_token_service"_id), "get_token_expiration"_id)).second;
    PyObject* left = PyNumber_Subtract(token_data.attr("expires_at"_id).ptr(), current_timestamp.ptr());
    if (!left) throw py::error_already_set();
    py::object time_left = py::reinterpret_steal<py::object>(left);
    PyObject* half = PyNumber_Multiply(lifetime.ptr(), py::float_(0.5).ptr());
    if (!half) throw py::error_already_set();
    if (!less_than(time_left, py::reinterpret_steal<py::object>(half))) return;

    PyObject* moved = PyNumber_Add(current_timestamp.ptr(), lifetime.ptr());
    if (!moved) throw py::error_already_set();
    py::object new_expiry = py::reinterpret_steal<py::object>(moved);
    token_data.attr("expires_at"_id) = new_expiry;
    // The row first. It moves only while the token is not revoked; when nothing
    // moved, the cache is left alone.
    if (!truthy(call_method(self.attr("token_repository"_id), "update_token"_id, token_data))) return;
    // Then the cache, over the entry as it stands, never over a revoked state: a
    // revocation writes its state before it marks the row, so one that came in
    // since the row moved is seen here.
    py::object client_id = token_data.attr("client_id"_id);
    py::object user_id = token_data.attr("user_id"_id);
    py::object token_id = token_data.attr("id"_id);
    py::object cache_service = self.attr("cache_service"_id);
    py::object key = state_key(scope.global("CacheService"_id), client_id, user_id, token_id);
    py::object value = state_value(scope, token_data.attr("is_revoked"_id), new_expiry);
    py::object current = call_method(cache_service, "get"_id, key);
    if (!revoked(scope, current, client_id, user_id, token_id) &&
        !truthy(call_method(cache_service, "compare_and_set"_id, key, current, value, kw<"ttl">(lifetime))))
        current = call_method(cache_service, "get"_id, key);  // another writer came first
    if (revoked(scope, current, client_id, user_id, token_id)) {
        fail(scope.global("UnauthorizedException"_id), "Token not found.");
        throw py::error_already_set();
    }
}

py::object get_token(Scope scope, py::handle self, py::handle client_id, py::handle user_id, py::handle token_id) {
    py::object cache_service = self.attr("cache_service"_id);
    py::object key = state_key(scope.global("CacheService"_id), client_id, user_id, token_id);
    py::object cached = call_method(cache_service, "get"_id, key);
    if (truthy(cached)) return cached_state(scope, cached, client_id, user_id, token_id);
    py::object row = call_method(self.attr("token_repository"_id), "get_token"_id, client_id, user_id, token_id);
    if (row.is_none() || truthy(row.attr("is_revoked"_id))) return py::none();
    py::object expires_at = row.attr("expires_at"_id);
    if (!truthy(expires_at)) return py::none();
    py::object now = now_seconds(scope);
    if (less_than(expires_at, now)) return row;  // expired: the caller refuses it, nothing is cached
    PyObject* left = PyNumber_Subtract(expires_at.ptr(), now.ptr());
    if (!left) throw py::error_already_set();
    py::object ttl = py::reinterpret_steal<py::object>(left);
    // Redis refuses a time to live of zero: a token in its last second is cached for one.
    if (!less_than(py::int_(0), ttl)) ttl = py::int_(1);
    // Only into an empty entry: a revocation that came in since the row was read
    // has written its state there, and that state stands.
    py::object value = state_value(scope, row.attr("is_revoked"_id), expires_at);
    if (truthy(call_method(cache_service, "compare_and_set"_id, key, py::none(), value, kw<"ttl">(ttl)))) return row;
    cached = call_method(cache_service, "get"_id, key);  // another writer came first: its state is the state
    return truthy(cached) ? cached_state(scope, cached, client_id, user_id, token_id) : row;
}

constexpr const char* init_doc = R"(Initialize the service.

Args:
    client_aware_service: Resolves the client API key of a request.
    cache_service: The cache that holds the state of issued tokens.
    create_token_service: Gives the token lifetime.
    token_repository: The repository of the token table.
)";

constexpr const char* verify_doc = R"(Verify an access token presented with a client API key.

The token's signature and claims are checked, and its state is read from the
cache, or from the token table when the cache has none. A token with less than
half of its lifetime left is extended to a full lifetime from now.

Args:
    api_key: The client API key of the request.
    access_token: The access token.

Returns:
    The id of the user the token was issued to.

Raises:
    InvalidClientException: If the API key is not valid.
    InvalidTokenError: If the token lacks its "sub" or "jti" claim, or any expiry.
    UnauthorizedException: If the token is unknown under this client, or revoked ("Token not found.").
    ExpiredTokenError: If the token has expired.
)";

constexpr const char* extend_doc = R"(Extend the token to a full lifetime from now when less than half of it is left.

The row moves first, and only while the token is not revoked; the cache follows,
never over a revoked state (the token is then refused).

Args:
    token_data: The token's state; its ``expires_at`` is moved in place.
    current_timestamp: The current time in POSIX seconds.
)";

constexpr const char* get_token_doc = R"(Read a token's state from the cache, else from the token table.

A state read from the table is cached again for the time the token has left,
unless another state was cached meanwhile (a revocation's, say): that one is
returned instead.

Args:
    client_id: The client the token was issued under.
    user_id: The user the token was issued to.
    token_id: The token's id.

Returns:
    The token's state, or None when there is none, or the stored token is revoked
    or has no expiry.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Verify token service.");
    m.import("json");
    m.from_import("datetime", "datetime");
    m.from_import("uuid", "UUID");
    m.from_import("joserfc", "jwt");
    m.from_import("joserfc.errors", {"ExpiredTokenError", "InvalidTokenError", "UnsupportedAlgorithmError"});
    m.from_import("joserfc.jwk", "OctKey");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.token.repository.base_repository", "BaseRepository");
    m.from_import("vexa_core.authentication.token.repository.models", "Token");
    m.from_import("vexa_core.authentication.token.service.create_token_service", "CreateTokenService");
    m.from_import("vexa_core.cache.interface", "CacheService");
    m.from_import("vexa_core.exception", {"InvalidClientException", "UnauthorizedException"});
    const Ann Token = Ann::object("vexa_core.authentication.token.repository.models", "Token");

    m.cls("VerifyTokenService")
        .doc("Verify Token Service.")
        .method("__init__",
                {arg("self"),
                 arg("client_aware_service",
                     Ann::object("vexa_core.authentication.client.service.client_aware_service", "ClientAwareService")),
                 arg("cache_service", Ann::object("vexa_core.cache.interface", "CacheService")),
                 arg("create_token_service",
                     Ann::object("vexa_core.authentication.token.service.create_token_service", "CreateTokenService")),
                 arg("token_repository",
                     Ann::object("vexa_core.authentication.token.repository.base_repository", "BaseRepository"))},
                ann::None, body(service_init), init_doc)
        .method("verify_token_and_get_user_id", {arg("self"), arg("api_key", ann::str), arg("access_token", ann::str)}, ann::UUID,
                body(verify_token_and_get_user_id), verify_doc)
        .method("_extend_token_if_needed", {arg("self"), arg("token_data", Token), arg("current_timestamp", ann::int_)},
                ann::None, body(extend_token_if_needed), extend_doc)
        .method("_get_token", {arg("self"), arg("client_id", ann::UUID), arg("user_id", ann::UUID), arg("token_id", ann::UUID)},
                ann::Optional(Token), body(get_token), get_token_doc)
        .build();
}

}  // namespace vexa_core::authentication::token::service::verify_token_service
