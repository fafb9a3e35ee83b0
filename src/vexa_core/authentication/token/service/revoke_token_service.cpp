// vexa_core.authentication.token.service.revoke_token_service: revoking access tokens.
#include "vexa_core/authentication/token/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"

namespace vexa_core::authentication::token::service::revoke_token_service {

using namespace binding;
using namespace steps;

namespace {

py::object revoke_token(Scope scope, py::handle self, py::handle api_key, py::handle access_token) {
    Presented request;
    if (!presented(self, api_key, access_token, request)) return {};
    const auto& [client_id, claims, user_id, token_id] = request;
    // The revoked state goes into the cache before the row is marked, and outlives
    // any state a verification can write: a verification writes only into an empty
    // entry or over a state of its own, never over a revoked one, so whatever it read
    // before, it cannot bring the token back. Once the row is marked, the revoked
    // state is written again: a verification that read the row before the mark may
    // have filled the entry after the first write was lost (a Redis restart, flush,
    // eviction or failover), and its state goes. From then on a lost revoked state is
    // the verifications' to bound: one that read the row before the mark and writes
    // afterwards reads the row again and puts the revoked state in place of its own.
    // The module's `datetime` is read at call time: a host may replace it.
    Ref datetime = scope.try_global("datetime"_id);
    Ref now = datetime ? now_seconds(datetime) : datetime;
    if (!now) return {};
    Ref key = state_key(client_id, user_id, token_id);
    if (!key) return {};
    Ref value, ttl;
    if (!revoked_state(now, value, ttl)) return {};
    Ref cache_service = try_attribute(self, "cache_service"_id);
    if (!cache_service || !try_call_method(cache_service, "set"_id, key, value, kw<"ttl">(ttl))) return {};
    Ref revoked = try_call_member(self, "token_repository"_id, "revoke_token"_id, client_id, user_id, token_id);
    int found = revoked ? PyObject_IsTrue(revoked.ptr()) : -1;
    if (found < 0 || !try_call_method(cache_service, "set"_id, key, value, kw<"ttl">(ttl))) return {};
    return py::bool_(found);
}

constexpr const char* revoke_doc = R"(Revoke an access token presented with a client API key.

Caches the token's state as revoked, for longer than any verification could cache
it, marks its row revoked, and caches the revoked state again; no verification that
starts after this returns accepts the token (when the revoked state is lost, none
that starts more than a few seconds after). An expired token is revoked like any
other. The row's mark is committed on a connection of its own before this returns,
also when the thread's session is in a transaction of the host's: no later
rollback undoes it. Only a token issued in that transaction, whose row is not
committed yet, is revoked in it: a rollback removes the row, and the token with it,
and the revocation is written again just before the transaction's commit, so that
no savepoint the host rolls back to undoes it.

Args:
    api_key: The client API key of the request.
    access_token: The access token.

Returns:
    True when the token is revoked for good; False when no token of this client
    matched, neither committed nor in the thread's own transaction.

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
