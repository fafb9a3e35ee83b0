// vexa_core.authentication.token.service.revoke_token_service: revoking access tokens.
#include "vexa_core/authentication/token/service/steps.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::service::revoke_token_service {

using namespace binding;
using namespace steps;

namespace {

py::object revoke_token(Scope scope, py::handle self, py::handle api_key, py::handle access_token) {
    Presented request;
    if (!presented(self, api_key, access_token, request)) return {};
    const auto& [client_id, claims, user_id, token_id] = request;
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
    if (!try_call_member(self, "cache_service"_id, "set"_id, key, value, kw<"ttl">(ttl))) return {};
    if (!try_call_member(self, "token_repository"_id, "revoke_token"_id, client_id, user_id, token_id)) return {};
    return py::bool_(true);
}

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
    import_shared(m);
    m.from_import("joserfc.errors", "InvalidTokenError");
    m.from_import("vexa_core.exception", "InvalidClientException");

    with_collaborators(m.cls("RevokeTokenService").doc("Revoke Token Service."),
                       {"client_aware_service", "cache_service", "token_repository"})
        .method("revoke_token", {arg("self"), arg("api_key", ann::str), arg("access_token", ann::str)}, ann::bool_,
                body(revoke_token), revoke_doc)
        .build();
}

}  // namespace vexa_core::authentication::token::service::revoke_token_service
