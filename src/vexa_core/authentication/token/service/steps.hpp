// What the three token services share: the settings, the access token's signing
// key and algorithm, its decoding, the ids its claims name, the cached token
// state's key and value, and the clock.
//
// Defined in steps.cpp, support code of this package (it has no `exec`), which
// resolves the Python objects it uses once (`names()`); each token service module
// resolves them while it loads. Every step reports failure the C API's way: a
// null object with the Python error set, never a C++ unwind, since a refused
// token is an everyday answer.
#pragma once

#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/object.hpp"

#include <initializer_list>

namespace vexa_core::authentication::token::service::steps {

namespace py = pybind11;

// A strong reference; null with the Python error set when the step failed.
using binding::Ref;
using binding::steal;
using binding::try_raise;
using binding::try_attribute;

// The Python objects the steps and the services use, resolved on first use.
struct Names {
    py::object settings;               // AuthenticationDbSettings
    py::object settings_ready;         // its instances' "initialized" flag name
    py::object import_key;             // OctKey.import_key
    py::object encode, decode;         // jwt.encode, jwt.decode
    py::object dumps, loads;           // json.dumps, json.loads
    py::object datetime;               // datetime.datetime, whose clock the steps read natively
    py::object now;                    // datetime.datetime.now
    py::object timedelta;              // datetime.timedelta
    py::object uuid;                   // uuid.UUID
    py::object token, token_complete;  // Token, TokenComplete
    py::object token_fields;           // ("id", "user_id", "client_id", "is_revoked", "expires_at")
    py::object complete_fields;        // the keywords of a TokenComplete, as `create_token` passes them
    py::object hmac_digest;            // hmac.digest
    py::object jose_error;             // joserfc's JoseError, the base of its errors
    py::object bad_signature;          // joserfc's BadSignatureError
    py::object unsupported_algorithm;  // joserfc's UnsupportedAlgorithmError
    py::object invalid_token;          // joserfc's InvalidTokenError
    py::object expired_token;          // joserfc's ExpiredTokenError
    py::object invalid_client;         // InvalidClientException
    py::object unauthorized;           // UnauthorizedException
    bool native_check;                 // the installed joserfc is one the native check was compared with
};

const Names& names();

// The names every token service module imports (the signing library, the clock,
// the settings, the cache and the token table's classes), bound in `m`; and what
// the steps use, resolved while the module loads.
void import_shared(binding::Module& m);

// A token service's `__init__`: it keeps each collaborator named, in this order,
// under its name; the parameters' annotations and the docstring come from the
// one table of the token services' collaborators.
binding::Class& with_collaborators(binding::Class& cls, std::initializer_list<const char*> collaborators);

// `mapping.get(key)`; a plain dict is read directly.
Ref get(py::handle mapping, py::handle key);

// One of the two items of `a, b = pair`, with Python's errors for anything else.
Ref unpacked(py::handle pair, int index);

// `int(datetime.now().timestamp())`: the local wall clock in whole POSIX seconds,
// by the `datetime` class given (the calling module's global, which a host may
// replace); the standard class's clock is read natively.
Ref now_seconds(py::handle datetime);

// `datetime.now() + timedelta(seconds=seconds)`, by the `datetime` class given
// (the calling module's global, which a host may replace); a plain whole number of
// seconds makes the interval natively.
Ref expiry_after(py::handle datetime, py::handle seconds);

// `AuthenticationDbSettings()`: the process-wide settings as they stand now.
Ref settings();

// `settings.auth_access_token_expire_minutes * 60`: a token's lifetime in seconds.
Ref lifetime_seconds(py::handle settings);

// The key that signs and verifies access tokens: `OctKey.import_key` of the
// settings' secret, imported again only when the secret's text changes.
Ref signing_key(py::handle settings);

// `[settings.auth_algorithm]`: the one algorithm tokens are signed and accepted
// with. "none" is refused (an unsigned token proves nothing) with joserfc's
// `UnsupportedAlgorithmError`.
Ref algorithms(py::handle settings);

// The configured signing key and `algorithms(...)`, from the settings as they
// stand; false with the error set.
bool signing(Ref& key, Ref& allowed);

// Start-up's check of the signing settings: a token signed and then verified
// with the configured key and algorithm, as the services sign and verify. An
// algorithm that joserfc refuses for that key ("none", an unknown name, one of
// another kind of key) raises ValueError naming AUTH_ALGORITHM and its value, from
// joserfc's error; the settings' own errors pass as they are. Throws.
void check_signing();

// `int(expiry.replace(tzinfo=None).timestamp())`: a token's expiry as it is
// stored, in whole POSIX seconds.
Ref posix_seconds(py::handle expiry);

// Start-up's check of the token lifetime (AUTH_ACCESS_TOKEN_EXPIRE_MINUTES): a
// positive whole number of minutes such that a token issued now gets an expiry
// that the tokens table can hold (POSIX seconds in its 32-bit `expires_at`, up to
// 2038-01-19 03:14:07 UTC). Anything else would make every token come back
// expired, or every log-in fail, and is refused with ValueError naming the
// setting (from the date-time type's error, when it raised one). Throws.
void check_lifetime();

// The claims of an access token whose signature verifies with the configured key
// and algorithm; the decoder's errors pass as they are. A token in the form this
// library signs (the header `jwt.encode` writes for the configured HMAC algorithm,
// canonical base64 segments, a JSON object as its claims) is verified here, as
// `jwt.decode` verifies it, when the installed joserfc is a release this check has
// been compared with (`Names::native_check`); any other text, and every text on any
// other release, goes to `jwt.decode` itself.
Ref decode_claims(py::handle access_token);

// The ways `decode_claims` checks a token. A test build counts the tokens checked
// each way, in `checks` (indexed by Check, read and written with the GIL held), for
// `vexa_core._testing.token_checks()`; a release build counts nothing.
enum class Check { native, joserfc };
#ifdef VEXA_TESTING
extern unsigned long long checks[2];
#endif

// The user and token ids the claims name: `UUID(claims["sub"])` and
// `UUID(claims["jti"])` (read with `claims.get`), or InvalidTokenError "Invalid
// token claims." when either is missing or empty; UUID's errors pass. False with
// the error set.
bool claimed_ids(py::handle claims, Ref& user_id, Ref& token_id);

// What a request presents, read as verification and revocation read it: the
// client id its API key resolves to (`self.client_aware_service`'s answer;
// InvalidClientException "Client not found." when that is empty), the claims of
// its access token, and the user and token ids they name. False with the error set.
struct Presented {
    Ref client_id, claims, user_id, token_id;
};
bool presented(py::handle self, py::handle api_key, py::handle access_token, Presented& request);

// The cached state's key, for verification and revocation alike:
// "token::<client id>::<user id>::<token id>", as `CacheService.build_key("token",
// ...)` joins the parts' texts (a UUID's text is its canonical form).
Ref state_key(py::handle client_id, py::handle user_id, py::handle token_id);

// A token record's cache entry: its ids, its key, and its value with the given
// expiry (`state_value(token.is_revoked, expires_at)`); false with the error set.
struct Entry {
    Ref client_id, user_id, token_id, key, value;
};
bool entry_of(py::handle token, py::handle expires_at, Entry& entry);

// The cached state's value: `json.dumps({"is_revoked": ..., "expires_at": ...})`.
Ref state_value(py::handle is_revoked, py::handle expires_at);

// The revoked state as of `now`, into `value` and `ttl`: it lives a lifetime and a
// second (a second when the lifetime is none), longer than any state read from the
// row, which carries the row's expiry, at most a lifetime away. What a revocation
// caches, and what a verification puts in place of its own state when the row says
// the token is revoked. False with the error set.
bool revoked_state(py::handle now, Ref& value, Ref& ttl);

// The state a cache entry holds, as a Token of the three ids: the entry's JSON must
// hold "is_revoked" (a KeyError otherwise); "expires_at" may be missing.
Ref cached_state(py::handle cached, py::handle client_id, py::handle user_id, py::handle token_id);

// `bool(cached) and cached_state(...).is_revoked`: 1, 0, or -1 with the error set.
int is_revoked_state(py::handle cached, py::handle client_id, py::handle user_id, py::handle token_id);

// The time to live of a cache entry until `expires_at`, as Redis takes it, into
// `ttl`: `expires_at - now`, raised to one second when it is zero (Redis refuses
// that: a token in its last second is cached for one). 1; 0 when it is below zero
// (the entry is not to be cached); -1 with the error set.
int time_to_live(py::handle expires_at, py::handle now, Ref& ttl);

// `a < b`: 1, 0, or -1 with the error set.
int less_than(py::handle a, py::handle b);

}  // namespace vexa_core::authentication::token::service::steps
