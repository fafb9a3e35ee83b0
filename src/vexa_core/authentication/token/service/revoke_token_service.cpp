// vexa_core.authentication.token.service.revoke_token_service: revoking access tokens.
#include "vexa_core/authentication/token/service/steps.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::service::revoke_token_service {

using namespace binding;
using namespace steps;

namespace {

void service_init(py::handle self, py::handle client_aware_service, py::handle cache_service, py::handle token_repository) {
    self.attr("client_aware_service"_id) = client_aware_service;
    self.attr("cache_service"_id) = cache_service;
    self.attr("token_repository"_id) = token_repository;
}

py::object revoke_token(Scope scope, py::handle self, py::handle api_key, py::handle access_token) {
    Ref client_id = ask(self, "client_aware_service"_id, "get_client_id_by_api_key"_id, api_key);
    if (!client_id) return {};
    int known = PyObject_IsTrue(client_id.ptr());
    if (known <= 0) return known < 0 ? Ref() : fail(names().invalid_client, "Client not found.");
    Ref claims = decode_claims(access_token);
    if (!claims) return {};
    Ref user_id, token_id;
    if (!claimed_ids(claims, user_id, token_id)) return {};
    // The revoked state goes into the cache before the row is marked, and outlives
    // any state a verification can write: a verification can write only into an
    // empty entry or over an unrevoked one, so whatever it read before, it cannot
    // bring the token back. A state written there from the row carries the row's
    // expiry, at most a lifetime away; one second more covers its truncation (and a
    // lifetime of no seconds still gets a revoked state).
    Ref current = settings();
    if (!current) return {};
    Ref lifetime = lifetime_seconds(current);
    if (!lifetime) return {};
    Ref zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    if (!zero || !one) return {};
    int positive = PyObject_RichCompareBool(lifetime.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) return {};
    Ref ttl = steal(PyNumber_Add(positive ? lifetime.ptr() : zero.ptr(), one.ptr()));
    if (!ttl) return {};
    // The module's `datetime` is read at call time: a host may replace it.
    Ref now = now_seconds(scope.global("datetime"_id));
    if (!now) return {};
    Ref until = steal(PyNumber_Add(now.ptr(), ttl.ptr()));
    if (!until) return {};
    Ref key = state_key(client_id, user_id, token_id);
    if (!key) return {};
    Ref value = state_value(Py_True, until);
    if (!value) return {};
    if (!ask(self, "cache_service"_id, "set"_id, key, value, kw<"ttl">(ttl))) return {};
    if (!ask(self, "token_repository"_id, "revoke_token"_id, client_id, user_id, token_id)) return {};
    return py::bool_(true);
}

constexpr const char* init_doc = R"(Initialize the service.

Args:
    client_aware_service: Resolves the client API key of a request.
    cache_service: The cache that holds the state of issued tokens.
    token_repository: The repository of the token table.
)";

constexpr const char* revoke_doc = R"(Revoke an access token presented with a client API key.

Caches the token's state as revoked, for longer than any verification could cache
it, then marks its row revoked; no verification that starts after this returns
accepts the token. An expired token is revoked like any other.

Args:
    api_key: The client API key of the request.
    access_token: The access token.

Returns:
    True, also when no token of this client matched.

Raises:
    InvalidClientException: If the API key is not valid.
    InvalidTokenError: If the token lacks its "sub" or "jti" claim.
    ValueError: If the "sub" or "jti" claim is not a UUID.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Revoke token service.");
    m.import("json");
    m.from_import("datetime", "datetime");
    m.from_import("uuid", "UUID");
    m.from_import("joserfc", "jwt");
    m.from_import("joserfc.errors", {"InvalidTokenError", "UnsupportedAlgorithmError"});
    m.from_import("joserfc.jwk", "OctKey");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.token.repository.base_repository", "BaseRepository");
    m.from_import("vexa_core.cache.interface", "CacheService");
    m.from_import("vexa_core.exception", "InvalidClientException");

    names();  // what the steps use, resolved while the module loads

    m.cls("RevokeTokenService")
        .doc("Revoke Token Service.")
        .method("__init__",
                {arg("self"),
                 arg("client_aware_service",
                     Ann::object("vexa_core.authentication.client.service.client_aware_service", "ClientAwareService")),
                 arg("cache_service", Ann::object("vexa_core.cache.interface", "CacheService")),
                 arg("token_repository",
                     Ann::object("vexa_core.authentication.token.repository.base_repository", "BaseRepository"))},
                ann::None, body(service_init), init_doc)
        .method("revoke_token", {arg("self"), arg("api_key", ann::str), arg("access_token", ann::str)}, ann::bool_,
                body(revoke_token), revoke_doc)
        .build();
}

}  // namespace vexa_core::authentication::token::service::revoke_token_service
