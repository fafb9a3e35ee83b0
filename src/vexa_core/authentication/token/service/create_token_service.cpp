// vexa_core.authentication.token.service.create_token_service: issuing access tokens.
#include "vexa_core/authentication/token/repository/sqlalchemy/repository.hpp"
#include "vexa_core/authentication/token/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::token::service::create_token_service {

using namespace binding;
using namespace steps;

namespace {

// The text of each id, as `str(id)` gives it, into a dict of claims.
bool put_text(py::handle claims, py::handle name, py::handle value) {
    Ref text = steal(PyObject_Str(value.ptr()));
    return text && PyDict_SetItem(claims.ptr(), name.ptr(), text.ptr()) == 0;
}

py::object create_token(Scope scope, py::handle self, py::handle user) {
    const Names& n = names();
    // The module's `uuid4` is read at call time: a host may replace it (to issue
    // known ids in its tests).
    Ref uuid4 = scope.try_global("uuid4"_id);
    Ref token_id = uuid4 ? try_call(uuid4) : uuid4;
    if (!token_id) return {};
    Ref user_id, client_id, identifier;
    if (!attributes(user, {{&user_id, "id"_id}, {&client_id, "client_id"_id}, {&identifier, "identifier"_id}})) return {};
    Ref claims = steal(PyDict_New());
    if (!claims || !put_text(claims, "sub"_id, user_id) || !put_text(claims, "client_id"_id, client_id) ||
        PyDict_SetItem(claims.ptr(), "identifier"_id.ptr(), identifier.ptr()) < 0 ||
        !put_text(claims, "jti"_id, token_id))
        return {};
    Ref expiration = try_call_method(self, "get_token_expiration"_id);
    if (!expiration) return {};
    Ref expiry = unpacked(expiration, 0);  // expiry, _ = ...
    if (!expiry) return {};
    Ref access_token = try_call_method(self, "_create_access_token"_id, claims);
    if (!access_token) return {};
    Ref expires_at = posix_seconds(expiry);
    if (!expires_at) return {};
    PyObject* fields[] = {nullptr, token_id.ptr(), user_id.ptr(), client_id.ptr(), Py_False, expires_at.ptr()};
    Ref token = steal(PyObject_Vectorcall(n.token.ptr(), fields + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.token_fields.ptr()));
    if (!token || !try_call_method(self, "_store_token"_id, token)) return {};
    PyObject* complete[] = {nullptr,  token_id.ptr(), access_token.ptr(), "Bearer"_id.ptr(), expiry.ptr(),
                            Py_False, user_id.ptr(),  client_id.ptr()};
    return steal(PyObject_Vectorcall(n.token_complete.ptr(), complete + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     n.complete_fields.ptr()));
}

py::object get_token_expiration(Scope scope, py::handle) {
    Ref current = settings();
    if (!current) return {};
    Ref seconds = lifetime_seconds(current);
    if (!seconds) return {};
    // The module's `datetime` is read at call time: a host may replace it (the
    // tests' stopped clock does).
    Ref datetime = scope.try_global("datetime"_id);
    Ref expiry = datetime ? expiry_after(datetime, seconds) : datetime;
    if (!expiry) return {};
    return steal(PyTuple_Pack(2, expiry.ptr(), seconds.ptr()));
}

py::object create_access_token(py::handle, py::handle data) {
    Ref to_encode = PyDict_CheckExact(data.ptr()) ? steal(PyDict_Copy(data.ptr())) : try_call_method(data, "copy"_id);
    if (!to_encode) return {};
    Ref key, allowed;
    if (!signing(key, allowed)) return {};
    Ref header = steal(PyDict_New());
    if (!header || PyDict_SetItem(header.ptr(), "alg"_id.ptr(), PyList_GET_ITEM(allowed.ptr(), 0)) < 0) return {};
    return try_call(names().encode, header, to_encode, key, allowed);
}

py::object store_token(Scope scope, py::handle self, py::handle token) {
    // A token's state is cached only once its row is committed: a row that the SQL
    // repository writes in a host's transaction is not yet (and is gone if the host
    // rolls back), so its state is left for the first verification to read from
    // the row once it is. That holds however the SQL repository's creation is
    // reached (a host's subclass of it, or a repository that hands the token on to
    // it); a host's own repository that writes its rows itself is taken at its word.
    Ref repository = try_attribute(self, "token_repository"_id);
    bool uncommitted = false;
    if (!repository || !repository::sqlalchemy::repository::create_token_noting(repository, token, uncommitted))
        return {};
    if (uncommitted) return py::none();
    Ref expires_at = try_attribute(token, "expires_at"_id);
    if (!expires_at) return {};
    Entry entry;
    if (!entry_of(token, expires_at, entry)) return {};
    // The module's `datetime` is read at call time: a host may replace it.
    Ref datetime = scope.try_global("datetime"_id);
    Ref now = datetime ? now_seconds(datetime) : datetime;
    if (!now) return {};
    // A token that is already expired (a negative lifetime setting) is not cached.
    Ref ttl;
    int cached = time_to_live(expires_at, now, ttl);
    if (cached <= 0) return cached < 0 ? Ref() : py::none();
    if (!try_call_member(self, "cache_service"_id, "set"_id, entry.key, entry.value, kw<"ttl">(ttl))) return {};
    return py::none();
}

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
is not cached. Nor is a token whose row the SQL token repository (or a subclass
of it, or a repository that hands the token on to it) writes in a transaction of
the host's: the row is not committed yet, and the first verification after the
host's commit caches the state from it.

Args:
    token: The token's ids and expiry.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Create token service.");
    import_shared(m);
    m.from_import("datetime", "timedelta");
    m.from_import("uuid", "uuid4");
    m.from_import("vexa_core.authentication.token.repository.models", {"Token", "TokenComplete"});
    const Ann tokens = Ann::object("vexa_core.authentication.token.repository.models", "Token");

    with_collaborators(m.cls("CreateTokenService").doc("Create Token Service."), {"cache_service", "token_repository"})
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
