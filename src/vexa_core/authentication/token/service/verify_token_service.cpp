// vexa_core.authentication.token.service.verify_token_service: verifying access tokens, with a sliding expiry.
#include "vexa_core/authentication/token/service/steps.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::service::verify_token_service {

using namespace binding;
using namespace steps;

namespace {

py::object verify_token_and_get_user_id(Scope scope, py::handle self, py::handle api_key, py::handle access_token) {
    const Names& n = names();
    Presented request;
    if (!presented(self, api_key, access_token, request)) return {};
    const auto& [client_id, claims, user_id, token_id] = request;
    Ref state = try_call_method(self, "_get_token"_id, client_id, user_id, token_id);
    if (!state) return {};
    int refused = state.is_none();
    Ref is_revoked;
    if (!refused) {
        if (!(is_revoked = attribute(state, "is_revoked"_id)) || (refused = PyObject_IsTrue(is_revoked.ptr())) < 0) return {};
    }
    if (refused) return fail(n.unauthorized, "Token not found.");
    Ref expires_at = attribute(state, "expires_at"_id);
    if (!expires_at) return {};
    int has_expiry = PyObject_IsTrue(expires_at.ptr());
    if (has_expiry < 0) return {};
    if (!has_expiry) {
        // A cached state without an expiry: the token's own "exp" claim decides.
        Ref exp = get(claims, "exp"_id);
        if (!exp) return {};
        int given = PyObject_IsTrue(exp.ptr());
        if (given <= 0) return given < 0 ? Ref() : fail(n.invalid_token, "Invalid token data: missing expiration.");
        expires_at = steal(PyNumber_Long(exp.ptr()));
        if (!expires_at || !set_attributes(state, {{"expires_at"_id, expires_at}})) return {};
        if (!(expires_at = attribute(state, "expires_at"_id))) return {};
    }
    // The module's `datetime` is read at call time: a host may replace it (the
    // tests' stopped clock does).
    Ref now = now_seconds(scope.global("datetime"_id));
    if (!now) return {};
    int expired = less_than(expires_at, now);
    if (expired) return expired < 0 ? Ref() : fail(n.expired_token, "Token has expired");
    if (!try_call_method(self, "_extend_token_if_needed"_id, state, now)) return {};
    return user_id;
}

py::object extend_token_if_needed(py::handle self, py::handle token_data, py::handle current_timestamp) {
    const Names& n = names();
    Ref expiration = try_call_member(self, "create_token_service"_id, "get_token_expiration"_id);
    if (!expiration) return {};
    Ref lifetime = unpacked(expiration, 1);  // _, lifetime = ...
    if (!lifetime) return {};
    Ref expires_at = attribute(token_data, "expires_at"_id);
    if (!expires_at) return {};
    Ref time_left = steal(PyNumber_Subtract(expires_at.ptr(), current_timestamp.ptr()));
    if (!time_left) return {};
    Ref factor = steal(PyFloat_FromDouble(0.5));
    if (!factor) return {};
    Ref half = steal(PyNumber_Multiply(lifetime.ptr(), factor.ptr()));
    if (!half) return {};
    int short_of_half = less_than(time_left, half);
    if (short_of_half <= 0) return short_of_half < 0 ? Ref() : py::none();

    Ref new_expiry = steal(PyNumber_Add(current_timestamp.ptr(), lifetime.ptr()));
    if (!new_expiry || !set_attributes(token_data, {{"expires_at"_id, new_expiry}})) return {};
    // The row first. It moves only while the token is not revoked; when nothing
    // moved, the cache is left alone.
    Ref moved = try_call_member(self, "token_repository"_id, "update_token"_id, token_data);
    if (!moved) return {};
    int row_moved = PyObject_IsTrue(moved.ptr());
    if (row_moved <= 0) return row_moved < 0 ? Ref() : py::none();
    // Then the cache, over the entry as it stands, never over a revoked state: a
    // revocation writes its state before it marks the row, so one that came in
    // since the row moved is seen here.
    Entry entry;
    if (!entry_of(token_data, new_expiry, entry)) return {};
    const Ref& key = entry.key;
    Ref cache_service = attribute(self, "cache_service"_id);
    if (!cache_service) return {};
    Ref current = try_call_method(cache_service, "get"_id, key);
    if (!current) return {};
    int revoked = is_revoked_state(current, entry.client_id, entry.user_id, entry.token_id);
    if (revoked < 0) return {};
    if (!revoked) {
        Ref stored = try_call_method(cache_service, "compare_and_set"_id, key, current, entry.value, kw<"ttl">(lifetime));
        if (!stored) return {};
        int written = PyObject_IsTrue(stored.ptr());
        if (written < 0) return {};
        if (!written) {  // another writer came first
            if (!(current = try_call_method(cache_service, "get"_id, key))) return {};
            if ((revoked = is_revoked_state(current, entry.client_id, entry.user_id, entry.token_id)) < 0) return {};
        }
    }
    if (revoked) return fail(n.unauthorized, "Token not found.");
    return py::none();
}

py::object get_token(Scope scope, py::handle self, py::handle client_id, py::handle user_id, py::handle token_id) {
    Ref cache_service = attribute(self, "cache_service"_id);
    if (!cache_service) return {};
    Ref key = state_key(client_id, user_id, token_id);
    if (!key) return {};
    Ref cached = try_call_method(cache_service, "get"_id, key);
    if (!cached) return {};
    int hit = PyObject_IsTrue(cached.ptr());
    if (hit < 0) return {};
    if (hit) return cached_state(cached, client_id, user_id, token_id);
    Ref row = try_call_member(self, "token_repository"_id, "get_token"_id, client_id, user_id, token_id);
    if (!row || row.is_none()) return row;
    Ref is_revoked = attribute(row, "is_revoked"_id);
    if (!is_revoked) return {};
    int revoked = PyObject_IsTrue(is_revoked.ptr());
    if (revoked) return revoked < 0 ? Ref() : py::none();
    Ref expires_at = attribute(row, "expires_at"_id);
    if (!expires_at) return {};
    int has_expiry = PyObject_IsTrue(expires_at.ptr());
    if (has_expiry <= 0) return has_expiry < 0 ? Ref() : py::none();
    Ref now = now_seconds(scope.global("datetime"_id));  // the module's, as above
    if (!now) return {};
    int expired = less_than(expires_at, now);
    if (expired) return expired < 0 ? Ref() : row;  // expired: the caller refuses it, nothing is cached
    Ref ttl;  // never below zero here: an expired row was returned above
    if (time_to_live(expires_at, now, ttl) < 0) return {};
    // Only into an empty entry: a revocation that came in since the row was read
    // has written its state there, and that state stands.
    Ref value = state_value(is_revoked, expires_at);
    if (!value) return {};
    Ref stored = try_call_method(cache_service, "compare_and_set"_id, key, py::none(), value, kw<"ttl">(ttl));
    if (!stored) return {};
    int written = PyObject_IsTrue(stored.ptr());
    if (written) return written < 0 ? Ref() : row;
    cached = try_call_method(cache_service, "get"_id, key);  // another writer came first: its state is the state
    if (!cached) return {};
    hit = PyObject_IsTrue(cached.ptr());
    if (hit <= 0) return hit < 0 ? Ref() : row;
    return cached_state(cached, client_id, user_id, token_id);
}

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
    import_shared(m);
    m.from_import("joserfc.errors", {"ExpiredTokenError", "InvalidTokenError"});
    m.from_import("vexa_core.authentication.token.repository.models", "Token");
    m.from_import("vexa_core.authentication.token.service.create_token_service", "CreateTokenService");
    m.from_import("vexa_core.exception", {"InvalidClientException", "UnauthorizedException"});
    const Ann Token = Ann::object("vexa_core.authentication.token.repository.models", "Token");

    with_collaborators(m.cls("VerifyTokenService").doc("Verify Token Service."),
                       {"client_aware_service", "cache_service", "create_token_service", "token_repository"})
        .method("verify_token_and_get_user_id", {arg("self"), arg("api_key", ann::str), arg("access_token", ann::str)}, ann::UUID,
                body(verify_token_and_get_user_id), verify_doc)
        .method("_extend_token_if_needed", {arg("self"), arg("token_data", Token), arg("current_timestamp", ann::int_)},
                ann::None, body(extend_token_if_needed), extend_doc)
        .method("_get_token", {arg("self"), arg("client_id", ann::UUID), arg("user_id", ann::UUID), arg("token_id", ann::UUID)},
                ann::Optional(Token), body(get_token), get_token_doc)
        .build();
}

}  // namespace vexa_core::authentication::token::service::verify_token_service
