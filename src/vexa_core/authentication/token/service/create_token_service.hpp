// What the three token services share: the access token's signing key and
// algorithm, its decoding, the cached token state's key and value, and the clock.
//
// The helpers read the names they need from the calling module's globals, as the
// services' Python would: `AuthenticationDbSettings`, `OctKey`, `jwt`, `json`,
// `datetime` and `UnsupportedAlgorithmError`. Each token service module binds them.
#pragma once

#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/python.hpp"

namespace vexa_core::authentication::token::service::create_token_service {

namespace py = pybind11;
using binding::Scope;

// `int(datetime.now().timestamp())`: the local wall clock in whole POSIX seconds.
py::object now_seconds(const Scope& scope);

// `settings.auth_access_token_expire_minutes * 60`: a token's lifetime in seconds.
py::object lifetime_seconds(py::handle settings);

// The key that signs and verifies access tokens: `OctKey.import_key` of the
// secret, imported again only when the secret's text changes.
py::object signing_key(const Scope& scope, py::handle secret);

// `[settings.auth_algorithm]`: the one algorithm tokens are signed and accepted
// with. "none" is refused (an unsigned token proves nothing): a null object with
// joserfc's `UnsupportedAlgorithmError` set.
py::object algorithms(const Scope& scope, py::handle settings);

// The claims of an access token whose signature verifies with the configured key
// and algorithm; the decoder's errors pass through. A null object with the error
// set when the configured algorithm is refused.
py::object decode_claims(const Scope& scope, py::handle access_token);

// The cached state's key: "token::<client id>::<user id>::<token id>", built by
// `build_key` of `owner` (the cache service class or object).
py::object state_key(py::handle owner, py::handle client_id, py::handle user_id, py::handle token_id);

// The cached state's value: `json.dumps({"is_revoked": ..., "expires_at": ...})`.
py::object state_value(const Scope& scope, py::handle is_revoked, py::handle expires_at);

// `raise error(message)`, without a C++ unwind: a null object with the error set.
py::object fail(py::handle error, const char* message);

}  // namespace vexa_core::authentication::token::service::create_token_service
