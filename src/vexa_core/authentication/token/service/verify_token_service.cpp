// vexa_core.authentication.token.service.verify_token_service: verifying access tokens, with a sliding expiry.
#include "vexa_core/authentication/token/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <algorithm>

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
        if (!(is_revoked = try_attribute(state, "is_revoked"_id)) || (refused = PyObject_IsTrue(is_revoked.ptr())) < 0) return {};
    }
    if (refused) return try_raise(n.unauthorized, "Token not found.");
    Ref expires_at = try_attribute(state, "expires_at"_id);
    if (!expires_at) return {};
    int has_expiry = PyObject_IsTrue(expires_at.ptr());
    if (has_expiry < 0) return {};
    if (!has_expiry) {
        // A cached state without an expiry: the token's own "exp" claim decides.
        Ref exp = get(claims, "exp"_id);
        if (!exp) return {};
        int given = PyObject_IsTrue(exp.ptr());
        if (given <= 0) return given < 0 ? Ref() : try_raise(n.invalid_token, "Invalid token data: missing expiration.");
        expires_at = steal(PyNumber_Long(exp.ptr()));
        if (!expires_at || !set_attributes(state, {{"expires_at"_id, expires_at}})) return {};
        if (!(expires_at = try_attribute(state, "expires_at"_id))) return {};
    }
    // The module's `datetime` is read at call time: a host may replace it (the
    // tests' stopped clock does).
    Ref datetime = scope.try_global("datetime"_id);
    Ref now = datetime ? now_seconds(datetime) : datetime;
    if (!now) return {};
    int expired = less_than(expires_at, now);
    if (expired) return expired < 0 ? Ref() : try_raise(n.expired_token, "Token has expired");
    if (!try_call_method(self, "_extend_token_if_needed"_id, state, now)) return {};
    return user_id;
}

// A state read from the row, or moved there, lives in the cache at most this many
// seconds from the start of that row step until the row has been read again: a
// revocation that came in between and whose revoked state was lost (a Redis
// restart, flush, eviction or failover) is then seen, and the revoked state put in
// place of the verification's own. Should the verification stop before that, its
// state dies within these seconds.
constexpr long long unchecked_state_seconds = 5;

// How a state derived from the row went into the cache.
enum class Settled {
    failed,   // the Python error is set
    stored,   // it is the entry's, for its full time (or it was not cached at all)
    revoked,  // the row, read again, is revoked or gone: the revoked state took its place
    other,    // another writer came first: the entry holds what that one wrote (or nothing)
};

// Puts `entry.value`, an unrevoked state derived from the token's row by a row step
// that began at `since`, into the entry in place of `expected` (None: an empty
// entry), to live `ttl` seconds. `now` is the time after the row step. Unless it dies
// within `unchecked_state_seconds` of `since` anyway, it is written to live no longer
// than that, the row is read again, and then the state is lengthened to `ttl`, or
// replaced by the revoked state when the row says so; both in place of the state
// just written only, so that whatever a revocation wrote in between stands. A row
// step slower than those seconds caches nothing.
Settled store_checked(py::handle self, py::handle cache_service, const Entry& entry, py::handle expected,
                      py::handle ttl, py::handle since, py::handle now) {
    const Ref& value = entry.value;
    auto compare_and_set = [&](py::handle from, py::handle to, py::handle seconds) {
        Ref stored = try_call_method(cache_service, "compare_and_set"_id, entry.key, from, to, kw<"ttl">(seconds));
        return stored ? PyObject_IsTrue(stored.ptr()) : -1;
    };
    // Whole seconds on both sides: the row step took less than one more than their difference.
    Ref taken = steal(PyNumber_Subtract(now.ptr(), since.ptr()));
    long long elapsed = taken ? PyLong_AsLongLong(taken.ptr()) : -1;
    if (elapsed == -1 && PyErr_Occurred()) return Settled::failed;
    long long unchecked = unchecked_state_seconds - 1 - std::max(elapsed, 0LL);
    if (unchecked < 1) return Settled::stored;
    Ref brief = steal(PyLong_FromLongLong(unchecked));
    if (!brief) return Settled::failed;
    int short_lived = PyObject_RichCompareBool(ttl.ptr(), brief.ptr(), Py_LE);
    if (short_lived < 0) return Settled::failed;
    int written = compare_and_set(expected, value, short_lived ? ttl : brief.ptr());
    if (written <= 0) return written < 0 ? Settled::failed : Settled::other;
    if (short_lived) return Settled::stored;
    Ref row = try_call_member(self, "token_repository"_id, "get_token"_id, entry.client_id, entry.user_id,
                              entry.token_id);
    if (!row) return Settled::failed;
    int revoked = 1;
    if (!row.is_none()) {
        Ref is_revoked = try_attribute(row, "is_revoked"_id);
        if (!is_revoked || (revoked = PyObject_IsTrue(is_revoked.ptr())) < 0) return Settled::failed;
    }
    if (revoked) {
        Ref revoked_value, revoked_ttl;
        if (!revoked_state(now, revoked_value, revoked_ttl)) return Settled::failed;
        return compare_and_set(value, revoked_value, revoked_ttl) < 0 ? Settled::failed : Settled::revoked;
    }
    written = compare_and_set(value, value, ttl);
    if (written <= 0) return written < 0 ? Settled::failed : Settled::other;
    return Settled::stored;
}

py::object extend_token_if_needed(Scope scope, py::handle self, py::handle token_data, py::handle current_timestamp) {
    const Names& n = names();
    Ref expiration = try_call_member(self, "create_token_service"_id, "get_token_expiration"_id);
    if (!expiration) return {};
    Ref lifetime = unpacked(expiration, 1);  // _, lifetime = ...
    if (!lifetime) return {};
    Ref expires_at = try_attribute(token_data, "expires_at"_id);
    if (!expires_at) return {};
    Ref time_left = steal(PyNumber_Subtract(expires_at.ptr(), current_timestamp.ptr()));
    if (!time_left) return {};
    Ref factor = steal(PyFloat_FromDouble(0.5));
    if (!factor) return {};
    Ref half = steal(PyNumber_Multiply(lifetime.ptr(), factor.ptr()));
    if (!half) return {};
    int short_of_half = less_than(time_left, half);
    if (short_of_half <= 0) return short_of_half < 0 ? Ref() : py::none();

    // The state as verification read it, written as this library writes it: the
    // entry is replaced only while it still holds that.
    Ref is_revoked = try_attribute(token_data, "is_revoked"_id);
    Ref expected = is_revoked ? state_value(is_revoked, expires_at) : is_revoked;
    if (!expected) return {};
    Ref new_expiry = steal(PyNumber_Add(current_timestamp.ptr(), lifetime.ptr()));
    if (!new_expiry || !set_attributes(token_data, {{"expires_at"_id, new_expiry}})) return {};
    // The row first. It moves only while the token is not revoked; when nothing
    // moved, the cache is left alone.
    Ref datetime = scope.try_global("datetime"_id);  // the module's, as in verification
    Ref since = datetime ? now_seconds(datetime) : datetime;
    if (!since) return {};
    Ref moved = try_call_member(self, "token_repository"_id, "update_token"_id, token_data);
    if (!moved) return {};
    int row_moved = PyObject_IsTrue(moved.ptr());
    if (row_moved < 0) return {};
    // No row moved (the token is revoked, or has no committed row): the token keeps
    // the expiry it had, and the state says so.
    if (!row_moved) return set_attributes(token_data, {{"expires_at"_id, expires_at}}) ? py::none() : Ref();
    // Then the cache, in place of the state read, never over a revoked state: a
    // revocation writes its state before it marks the row, so one that came in
    // since verification read the entry has changed it (and is read here), or is
    // seen when the row is read again. An entry changed otherwise (another
    // verification's extension, an entry lost or written in another form) is read
    // and replaced as it stands, once.
    Entry entry;
    if (!entry_of(token_data, new_expiry, entry)) return {};
    Ref cache_service = try_attribute(self, "cache_service"_id);
    if (!cache_service) return {};
    for (bool read = false;; read = true) {
        Ref now = now_seconds(datetime);
        if (!now) return {};
        switch (store_checked(self, cache_service, entry, expected, lifetime, since, now)) {
            case Settled::failed: return {};
            case Settled::stored: return py::none();
            case Settled::revoked: return try_raise(n.unauthorized, "Token not found.");
            case Settled::other: break;  // another writer came first
        }
        if (!(expected = try_call_method(cache_service, "get"_id, entry.key))) return {};
        int revoked = is_revoked_state(expected, entry.client_id, entry.user_id, entry.token_id);
        if (revoked) return revoked < 0 ? Ref() : try_raise(n.unauthorized, "Token not found.");
        if (read) return py::none();
    }
}

py::object get_token(Scope scope, py::handle self, py::handle client_id, py::handle user_id, py::handle token_id) {
    Ref cache_service = try_attribute(self, "cache_service"_id);
    if (!cache_service) return {};
    Ref key = state_key(client_id, user_id, token_id);
    if (!key) return {};
    Ref cached = try_call_method(cache_service, "get"_id, key);
    if (!cached) return {};
    int hit = PyObject_IsTrue(cached.ptr());
    if (hit < 0) return {};
    if (hit) return cached_state(cached, client_id, user_id, token_id);
    Ref datetime = scope.try_global("datetime"_id);  // the module's, as in verification
    Ref since = datetime ? now_seconds(datetime) : datetime;
    if (!since) return {};
    Ref row = try_call_member(self, "token_repository"_id, "get_token"_id, client_id, user_id, token_id);
    if (!row || row.is_none()) return row;
    Ref is_revoked = try_attribute(row, "is_revoked"_id);
    if (!is_revoked) return {};
    int revoked = PyObject_IsTrue(is_revoked.ptr());
    if (revoked) return revoked < 0 ? Ref() : py::none();
    Ref expires_at = try_attribute(row, "expires_at"_id);
    if (!expires_at) return {};
    int has_expiry = PyObject_IsTrue(expires_at.ptr());
    if (has_expiry <= 0) return has_expiry < 0 ? Ref() : py::none();
    Ref now = now_seconds(datetime);
    if (!now) return {};
    int expired = less_than(expires_at, now);
    if (expired) return expired < 0 ? Ref() : row;  // expired: the caller refuses it, nothing is cached
    Ref ttl;  // never below zero here: an expired row was returned above
    if (time_to_live(expires_at, now, ttl) < 0) return {};
    // Only into an empty entry: a revocation that came in since the row was read
    // has written its state there, and that state stands; one whose state was lost
    // is seen when the row is read again.
    Entry entry{hold(client_id), hold(user_id), hold(token_id), key, state_value(is_revoked, expires_at)};
    if (!entry.value) return {};
    switch (store_checked(self, cache_service, entry, py::none(), ttl, since, now)) {
        case Settled::failed: return {};
        case Settled::stored: return row;
        case Settled::revoked: return py::none();
        case Settled::other: break;
    }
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

The row moves first, and only while the token is not revoked; when it does not
move, ``token_data`` keeps its expiry and the cache is left alone. The cache follows,
never over a revoked state (the token is then refused). The new state is cached for
a few seconds at first, and for the full lifetime once the row, read again, is not
revoked; a row that is revoked by then puts the revoked state in its place and the
token is refused.

Args:
    token_data: The token's state; its ``expires_at`` is moved in place.
    current_timestamp: The current time in POSIX seconds.
)";

constexpr const char* get_token_doc = R"(Read a token's state from the cache, else from the token table.

A state read from the table is cached again for the time the token has left,
unless another state was cached meanwhile (a revocation's, say): that one is
returned instead. It is cached for a few seconds at first, and for that time once
the row, read again, is not revoked; a row that is revoked by then puts the revoked
state in its place, and None is returned.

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
