// The token services' shared steps (see steps.hpp): support code of the package.
#include "vexa_core/authentication/token/service/steps.hpp"

#include "vexa_core/authentication/common/base64_helper.hpp"
#include "vexa_core/authentication/common/constant_time.hpp"
#include "vexa_core/authentication/common/key_format.hpp"
#include "vexa_core/authentication/common/setting_error.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/once.hpp"

#include <datetime.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_core::authentication::token::service::steps {

using binding::try_attribute;
using binding::operator""_id;
using binding::try_call;
using binding::try_call_method;

// UUID(text) as the standard type parses it (natively for the usual forms), and
// the canonical text of a UUID's value: the key format's own, which client and
// user keys go through.
using common::key_format::detail::parse_uuid;
using common::key_format::detail::uuid_text;

namespace {

// The text of one part of a cache key: a UUID's canonical form, written here for
// the standard type (its `int` read from its slot), else `str(part)`.
Ref key_part(PyObject* part) {
    if (Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(names().uuid.ptr())) {
        Ref value = try_attribute(part, "int"_id);
        char text[36];
        if (value && PyLong_CheckExact(value.ptr()) && uuid_text(value.ptr(), text))
            return steal(PyUnicode_FromStringAndSize(text, sizeof text));
        if (!binding::clear_exception()) return {};
    }
    return steal(PyObject_Str(part));
}

// The last secret and its key, for the process (resolved once, empty at first).
// The settings fix the secret once, so the key is imported once; a changed secret
// replaces them all. `verifying` is the key's bytes as `jwt.decode` verifies an
// HMAC signature with them (`key.get_op_key("verify")`), null when it gives none.
struct KeyCache {
    mutable Ref secret, key, verifying;
};

const KeyCache& key_cache() { return binding::resolve_once<KeyCache>([] { return KeyCache{}; }); }

// The header segment `jwt.encode` writes for the last HMAC algorithm met, and the
// algorithm's hash: `segment` is empty for an algorithm of any other kind.
struct HeaderCache {
    mutable Ref algorithm, hash;
    mutable std::string segment;
    mutable size_t digest_size = 0;
};

const HeaderCache& header_cache() { return binding::resolve_once<HeaderCache>([] { return HeaderCache{}; }); }

// The HMAC algorithms: name, hash name, digest size.
struct Hmac {
    const char* algorithm;
    const char* hash;
    size_t digest_size;
};
constexpr Hmac hmacs[] = {{"HS256", "sha256", 32}, {"HS384", "sha384", 48}, {"HS512", "sha512", 64}};

// A token over no claims, signed with `key` by `allowed`'s one algorithm and
// verified back, as the services sign and verify (`jwt.encode`, then
// `jwt.decode`): the token, or null with joserfc's error set.
Ref probe_token(py::handle key, py::handle allowed) {
    const Names& n = names();
    Ref header = steal(PyDict_New()), claims = steal(PyDict_New());
    if (!header || !claims || PyDict_SetItem(header.ptr(), "alg"_id.ptr(), PyList_GET_ITEM(allowed.ptr(), 0)) < 0)
        return {};
    Ref token = try_call(n.encode, header, claims, key, allowed);
    return token && try_call(n.decode, token, key, allowed) ? token : Ref();
}

// The header cache for `allowed`'s algorithm, filled on its first use: the header
// of a token that `jwt.encode` signs with `key` and `jwt.decode` accepts back.
// Null with the error set when signing fails (joserfc then says why, again).
const HeaderCache* header_for(py::handle key, py::handle allowed) {
    const HeaderCache& last = header_cache();
    PyObject* algorithm = PyList_GET_ITEM(allowed.ptr(), 0);
    if (!PyUnicode_CheckExact(algorithm)) return nullptr;
    if (last.algorithm && (last.algorithm.ptr() == algorithm || PyUnicode_Compare(last.algorithm.ptr(), algorithm) == 0))
        return &last;
    Ref held = binding::hold(algorithm);  // `allowed` is the caller's, but its item may be replaced meanwhile
    const Hmac* found = nullptr;
    for (const Hmac& hmac : hmacs)
        if (PyUnicode_CompareWithASCIIString(held.ptr(), hmac.algorithm) == 0) found = &hmac;
    std::string segment;
    Ref hash;
    if (found) {
        Ref token = probe_token(key, allowed);
        if (!token) return nullptr;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(token.ptr()) ? PyUnicode_AsUTF8AndSize(token.ptr(), &size) : nullptr;
        if (!text) return nullptr;
        size_t end = std::string_view(text, size_t(size)).find('.');
        if (end != std::string_view::npos) segment.assign(text, end);
        if (!(hash = steal(PyUnicode_InternFromString(found->hash)))) return nullptr;
    }
    // All replaced before the old references go (which can run Python code).
    HeaderCache old{std::move(last.algorithm), std::move(last.hash), std::move(last.segment), last.digest_size};
    last.algorithm = held;
    last.hash = hash;
    last.segment = std::move(segment);
    last.digest_size = found ? found->digest_size : 0;
    return &last;
}

// The claims of `access_token`, verified as `jwt.decode(access_token, key, allowed)`
// verifies them, for a token in the form this library signs: an ASCII `str` of
// three segments, the header segment the one `jwt.encode` writes for the allowed
// HMAC algorithm, the other two canonical unpadded URL-safe base64 (which every
// decoder reads alike), and a JSON object as its payload. For such a token
// joserfc's checks of the header and the key all pass (`header_for` signed and
// verified one with them), and what is left is what is done here: the payload
// decoded, the signature compared (BadSignatureError when it differs), the payload
// read by `json.loads`. Null without an error for any other token (or key):
// `jwt.decode` then takes it, and raises what it raises.
Ref verified_here(py::handle access_token, py::handle key, py::handle allowed) {
    const KeyCache& keys = key_cache();
    PyObject* token = access_token.ptr();
    if (!PyUnicode_CheckExact(token) || !PyUnicode_IS_ASCII(token) || key.ptr() != keys.key.ptr() || !keys.verifying)
        return {};
    Ref verifying = keys.verifying;  // held: the caches may change under the calls below
    // Well inside joserfc's limits on the size of a token and of each segment.
    constexpr Py_ssize_t longest = 8192;
    Py_ssize_t length = PyUnicode_GET_LENGTH(token);
    if (length > longest) return {};
    std::string_view text(static_cast<const char*>(PyUnicode_DATA(token)), size_t(length));
    size_t first = text.find('.'), second = first == text.npos ? first : text.find('.', first + 1);
    if (second == text.npos || text.find('.', second + 1) != text.npos) return {};
    const HeaderCache* header = header_for(key, allowed);
    if (!header) {
        binding::clear_exception();  // joserfc then says why, again; an interrupt leaves
        return {};
    }
    if (header->segment.empty() || text.substr(0, first) != header->segment) return {};
    // A signature segment of the digest's exact length only: joserfc refuses an
    // oversized one before anything else, with its own error.
    std::string_view signature_segment = text.substr(second + 1);
    if (signature_segment.size() != (header->digest_size * 4 + 2) / 3) return {};
    std::string payload, signature;
    if (!common::base64_helper::decode_canonical(text.substr(first + 1, second - first - 1), payload) ||
        !common::base64_helper::decode_canonical(signature_segment, signature))
        return {};
    const Names& n = names();
    Ref hash = header->hash;
    Ref message = steal(PyBytes_FromStringAndSize(text.data(), Py_ssize_t(second)));
    Ref digest = message ? try_call(n.hmac_digest, verifying, message, hash) : message;
    if (!digest || !PyBytes_Check(digest.ptr())) {
        binding::clear_exception();
        return {};
    }
    std::string_view expected(PyBytes_AS_STRING(digest.ptr()), size_t(PyBytes_GET_SIZE(digest.ptr())));
    if (!common::constant_time::equal(signature, expected)) {
        PyErr_SetNone(n.bad_signature.ptr());  // raise BadSignatureError(), as joserfc's deserializer does
        return {};
    }
    Ref data = steal(PyBytes_FromStringAndSize(payload.data(), Py_ssize_t(payload.size())));
    Ref claims = data ? try_call(n.loads, data) : data;
    if (claims && PyDict_CheckExact(claims.ptr())) return claims;
    binding::clear_exception();  // not an object, or not JSON: joserfc raises its own error for it
    return {};
}

}  // namespace

#ifdef VEXA_TESTING
unsigned long long checks[2] = {};
#endif

namespace {

void took([[maybe_unused]] Check way) noexcept {
#ifdef VEXA_TESTING
    ++checks[int(way)];
#endif
}

// The joserfc releases that the native check has been compared with, token by
// token, in the tests (the differential test of token verification). A later
// release may check something more that the native check would skip, so on any
// release not named here every token goes to `jwt.decode`. A release is added once
// that test has run against it.
constexpr const char* compared_releases[] = {"1.8.0"};

// Whether the imported joserfc says (by its `__version__`) it is one of those releases.
bool compared_release(py::handle joserfc) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(joserfc.ptr(), "__version__"_id.ptr(), &found) < 0) throw py::error_already_set();
    Ref version = steal(found);
    return version && PyUnicode_CheckExact(version.ptr()) &&
           std::any_of(std::begin(compared_releases), std::end(compared_releases), [&](const char* release) {
               return PyUnicode_CompareWithASCIIString(version.ptr(), release) == 0;
           });
}

}  // namespace

const Names& names() {
    return binding::resolve_once<Names>([] {
        auto from = [](const char* module, const char* name) { return py::module_::import(module).attr(name); };
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
        py::object json = py::module_::import("json");
        py::object jwt = from("joserfc", "jwt");
        const char* models = "vexa_core.authentication.token.repository.models";
        return Names{
            from("vexa_core.authentication.config", "AuthenticationDbSettings"),
            binding::steal(PyUnicode_InternFromString("_AuthenticationDbSettings__initialized")),
            from("joserfc.jwk", "OctKey").attr("import_key"),
            jwt.attr("encode"),
            jwt.attr("decode"),
            json.attr("dumps"),
            json.attr("loads"),
            from("datetime", "datetime"),
            from("datetime", "datetime").attr("now"),
            from("datetime", "timedelta"),
            from("uuid", "UUID"),
            from(models, "Token"),
            from(models, "TokenComplete"),
            py::make_tuple("id", "user_id", "client_id", "is_revoked", "expires_at"),
            py::make_tuple("id", "token", "token_type", "expires_at", "is_revoked", "user_id", "client_id"),
            from("hmac", "digest"),
            from("joserfc.errors", "JoseError"),
            from("joserfc.errors", "BadSignatureError"),
            from("joserfc.errors", "UnsupportedAlgorithmError"),
            from("joserfc.errors", "InvalidTokenError"),
            from("joserfc.errors", "ExpiredTokenError"),
            from("vexa_core.exception", "InvalidClientException"),
            from("vexa_core.exception", "UnauthorizedException"),
            compared_release(py::module_::import("joserfc")),
        };
    });
}

void import_shared(binding::Module& m) {
    m.import("json");
    m.from_import("datetime", "datetime");
    m.from_import("uuid", "UUID");
    m.from_import("joserfc", "jwt");
    m.from_import("joserfc.errors", "UnsupportedAlgorithmError");
    m.from_import("joserfc.jwk", "OctKey");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.token.repository.base_repository", "BaseRepository");
    m.from_import("vexa_core.cache.interface", "CacheService");
    names();
}

namespace {

// The collaborators a token service can be built with: the parameter, its
// annotation's class, and its line in the constructor's docstring.
struct Collaborator {
    const char* name;
    const char* module;
    const char* cls;
    const char* doc;
};

constexpr Collaborator collaborators[] = {
    {"client_aware_service", "vexa_core.authentication.client.service.client_aware_service", "ClientAwareService",
     "Resolves the client API key of a request."},
    {"cache_service", "vexa_core.cache.interface", "CacheService", "The cache that holds the state of issued tokens."},
    {"create_token_service", "vexa_core.authentication.token.service.create_token_service", "CreateTokenService",
     "Gives the token lifetime."},
    {"token_repository", "vexa_core.authentication.token.repository.base_repository", "BaseRepository",
     "The repository of the token table."},
};

}  // namespace

binding::Class& with_collaborators(binding::Class& cls, std::initializer_list<const char*> names) {
    std::vector<binding::Param> params;
    std::string doc = "Initialize the service.\n\nArgs:\n";
    for (std::string_view name : names) {
        auto found = std::find_if(std::begin(collaborators), std::end(collaborators),
                                  [&](const Collaborator& c) { return name == c.name; });
        if (found == std::end(collaborators)) throw std::logic_error("not a token service's collaborator");
        const Collaborator& c = *found;
        params.push_back(binding::arg(c.name, binding::Ann::object(c.module, c.cls)));
        doc.append("    ").append(c.name).append(": ").append(c.doc).append("\n");
    }
    return cls.keeping_init(std::move(params), doc.c_str());
}

Ref get(py::handle mapping, py::handle key) {
    if (!PyDict_CheckExact(mapping.ptr())) return try_call_method(mapping, "get"_id, key);
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) return {};
    return value ? steal(value) : py::none();
}

Ref unpacked(py::handle pair, int index) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return binding::hold(PyTuple_GET_ITEM(pair.ptr(), index));
    Ref first, second;  // another iterable: unpacked as Python unpacks it
    if (binding::try_unpack_pair(pair.ptr(), first, second) < 0) return {};
    return index == 0 ? first : second;
}

Ref now_seconds(py::handle datetime) {
    if (datetime.ptr() == names().datetime.ptr()) {
        // datetime.now() rounds the system clock to microseconds, half to even;
        // the naive local time converts back to the same instant, truncated.
        timespec now{};
        if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
            long long micro = now.tv_nsec / 1000, rest = now.tv_nsec % 1000;
            if (rest > 500 || (rest == 500 && (micro & 1))) ++micro;
            return steal(PyLong_FromLongLong(static_cast<long long>(now.tv_sec) + (micro >= 1000000 ? 1 : 0)));
        }
    }
    Ref current = try_call_method(datetime, "now"_id);
    if (!current) return {};
    Ref timestamp = try_call_method(current, "timestamp"_id);
    if (!timestamp) return {};
    return steal(PyNumber_Long(timestamp.ptr()));
}

Ref expiry_after(py::handle datetime, py::handle seconds) {
    const Names& n = names();
    Ref now = datetime.ptr() == n.datetime.ptr() ? try_call(n.now) : try_call_method(datetime, "now"_id);
    if (!now) return {};
    // timedelta(seconds=s) of a plain whole number: s // 86400 days and s % 86400
    // seconds, whose range the type checks (and refuses with its own error).
    Ref delta;
    int overflow = 1;
    long long whole = PyLong_CheckExact(seconds.ptr()) ? PyLong_AsLongLongAndOverflow(seconds.ptr(), &overflow) : 0;
    if (whole == -1 && PyErr_Occurred()) return {};
    long long days = whole / 86400, rest = whole % 86400;
    if (rest < 0) rest += 86400, days -= 1;
    if (!overflow && days >= INT_MIN && days <= INT_MAX) {
        delta = steal(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest), 0));
    } else {
        Ref zero = steal(PyLong_FromLong(0));
        if (zero) delta = try_call(n.timedelta, zero, seconds);
    }
    return delta ? steal(PyNumber_Add(now.ptr(), delta.ptr())) : Ref();
}

Ref settings() {
    // The one instance, once it is initialised: what calling the class returns,
    // without the call. Anything else (none yet, a failed initialisation) calls it.
    const Names& n = names();
    Ref instance = try_attribute(n.settings, "_instance"_id);
    if (!instance) return {};
    if (Py_TYPE(instance.ptr()) == reinterpret_cast<PyTypeObject*>(n.settings.ptr())) {
        Ref ready = try_attribute(instance, n.settings_ready);
        if (ready.ptr() == Py_True) return instance;
        if (!ready && !binding::clear_exception()) return {};
    }
    return try_call(n.settings);
}

Ref lifetime_seconds(py::handle settings) {
    Ref minutes = try_attribute(settings, "auth_access_token_expire_minutes"_id);
    if (!minutes) return {};
    Ref sixty = steal(PyLong_FromLong(60));
    if (!sixty) return {};
    return steal(PyNumber_Multiply(minutes.ptr(), sixty.ptr()));
}

Ref signing_key(py::handle settings) {
    const KeyCache& last = key_cache();
    Ref secret = try_attribute(settings, "auth_secret_key"_id);
    if (!secret) return {};
    bool cacheable = PyUnicode_CheckExact(secret.ptr());
    if (cacheable && last.secret &&
        (last.secret.ptr() == secret.ptr() || PyUnicode_Compare(last.secret.ptr(), secret.ptr()) == 0))
        return last.key;
    Ref key = try_call(names().import_key, secret);
    if (key && cacheable) {
        Ref verifying = try_call_method(key, "get_op_key"_id, "verify"_id);
        if (!verifying || !PyBytes_CheckExact(verifying.ptr()) || PyBytes_GET_SIZE(verifying.ptr()) == 0) {
            // No bytes to verify with here: joserfc verifies every token. An
            // interrupt leaves, and nothing is cached.
            if (!binding::clear_exception()) return {};
            verifying = Ref();
        }
        // All replaced before the old references are released (which can run
        // Python code): the cache never pairs a secret with another's key.
        KeyCache old{std::move(last.secret), std::move(last.key), std::move(last.verifying)};
        last.secret = secret;
        last.key = key;
        last.verifying = verifying;
    }
    return key;
}

Ref algorithms(py::handle settings) {
    Ref algorithm = try_attribute(settings, "auth_algorithm"_id);
    if (!algorithm) return {};
    if (PyUnicode_Check(algorithm.ptr()) && PyUnicode_CompareWithASCIIString(algorithm.ptr(), "none") == 0)
        return binding::try_raise(names().unsupported_algorithm, "Algorithm of 'none' is not allowed");
    Ref allowed = steal(PyList_New(1));
    if (!allowed) return {};
    PyList_SET_ITEM(allowed.ptr(), 0, algorithm.release().ptr());
    return allowed;
}

bool signing(Ref& key, Ref& allowed) {
    Ref current = settings();
    return current && (key = signing_key(current)) && (allowed = algorithms(current));
}

void check_signing() {
    const Names& n = names();
    Ref current = binding::checked(settings());
    Ref key = binding::checked(signing_key(current));
    Ref algorithm = binding::checked(try_attribute(current, "auth_algorithm"_id));
    binding::checked(binding::try_except(
        n.jose_error,
        [&]() -> py::object {
            Ref allowed = algorithms(current);
            return allowed ? probe_token(key, allowed) : allowed;
        },
        [&](py::error_already_set& error) -> py::object {
            common::setting_error::raise(
                steal(PyUnicode_FromFormat("AUTH_ALGORITHM %R cannot sign tokens with the HMAC key of AUTH_SECRET_KEY: %S",
                                           algorithm.ptr(), error.value().ptr())),
                &error);
        }));
}

Ref posix_seconds(py::handle expiry) {
    Ref naive = try_call_method(expiry, "replace"_id, binding::kw<"tzinfo">(py::none()));
    if (!naive) return {};
    Ref timestamp = try_call_method(naive, "timestamp"_id);
    if (!timestamp) return {};
    return steal(PyNumber_Long(timestamp.ptr()));
}

[[noreturn]] static void lifetime_too_long(py::handle minutes, py::error_already_set* cause) {
    common::setting_error::raise(
        steal(PyUnicode_FromFormat("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES %R is too long: a token issued now would expire after "
                                   "2038-01-19 03:14:07 UTC, the last expiry the tokens table can hold",
                                   minutes.ptr())),
        cause);
}

void check_lifetime() {
    Ref current = binding::checked(settings());
    Ref minutes = binding::checked(try_attribute(current, "auth_access_token_expire_minutes"_id));
    int overflow = 0;
    long long whole = PyLong_Check(minutes.ptr()) && !PyBool_Check(minutes.ptr())
                          ? PyLong_AsLongLongAndOverflow(minutes.ptr(), &overflow)
                          : 0;
    if (whole == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (!overflow && whole <= 0))
        common::setting_error::raise(steal(PyUnicode_FromFormat(
            "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES must be a positive whole number of minutes, not %R", minutes.ptr())));
    // The expiry of a token issued now, made as the create-token service makes
    // it: a date beyond the date-time type's range fails every log-in, and so do
    // POSIX seconds beyond the tokens table's 32-bit `expires_at`.
    Ref expires_at = binding::try_except(
        [&]() -> py::object {
            Ref seconds = lifetime_seconds(current);
            Ref expiry = seconds ? expiry_after(names().datetime, seconds) : seconds;
            return binding::checked(expiry ? posix_seconds(expiry) : expiry);
        },
        [&](py::error_already_set& error) -> py::object { lifetime_too_long(minutes, &error); });
    Ref latest = steal(PyLong_FromLong(2147483647));
    int beyond = latest ? PyObject_RichCompareBool(expires_at.ptr(), latest.ptr(), Py_GT) : -1;
    if (beyond < 0) throw py::error_already_set();
    if (beyond) lifetime_too_long(minutes, nullptr);
}

Ref decode_claims(py::handle access_token) {
    Ref key, allowed;
    if (!signing(key, allowed)) return {};
    const Names& n = names();
    if (n.native_check) {
        Ref claims = verified_here(access_token, key, allowed);
        if (claims || PyErr_Occurred()) {
            took(Check::native);
            return claims;
        }
    }
    took(Check::joserfc);
    Ref token = try_call(n.decode, access_token, key, allowed);
    if (!token) return {};
    return try_attribute(token, "claims"_id);
}

bool claimed_ids(py::handle claims, Ref& user_id, Ref& token_id) {
    Ref user_text = get(claims, "sub"_id);
    if (!user_text) return false;
    Ref token_text = get(claims, "jti"_id);
    if (!token_text) return false;
    int user_given = PyObject_IsTrue(user_text.ptr());
    if (user_given < 0) return false;
    int token_given = user_given ? PyObject_IsTrue(token_text.ptr()) : 0;
    if (token_given < 0) return false;
    if (!user_given || !token_given) {
        binding::try_raise(names().invalid_token, "Invalid token claims.");
        return false;
    }
    user_id = parse_uuid(user_text.ptr());
    if (!user_id) return false;
    token_id = parse_uuid(token_text.ptr());
    return bool(token_id);
}

bool presented(py::handle self, py::handle api_key, py::handle access_token, Presented& request) {
    request.client_id = binding::try_call_member(self, "client_aware_service"_id, "get_client_id_by_api_key"_id, api_key);
    if (!request.client_id) return false;
    int known = PyObject_IsTrue(request.client_id.ptr());
    if (known <= 0) {
        if (known == 0) binding::try_raise(names().invalid_client, "Client not found.");
        return false;
    }
    return (request.claims = decode_claims(access_token)) &&
           claimed_ids(request.claims, request.user_id, request.token_id);
}

Ref state_key(py::handle client_id, py::handle user_id, py::handle token_id) {
    Ref client = key_part(client_id.ptr());
    if (!client) return {};
    Ref user = key_part(user_id.ptr());
    if (!user) return {};
    Ref token = key_part(token_id.ptr());
    if (!token) return {};
    return steal(PyUnicode_FromFormat("token::%U::%U::%U", client.ptr(), user.ptr(), token.ptr()));
}

bool entry_of(py::handle token, py::handle expires_at, Entry& entry) {
    Ref is_revoked;
    return binding::attributes(token, {{&entry.client_id, "client_id"_id}, {&entry.user_id, "user_id"_id},
                                       {&entry.token_id, "id"_id}}) &&
           (entry.key = state_key(entry.client_id, entry.user_id, entry.token_id)) &&
           (is_revoked = try_attribute(token, "is_revoked"_id)) && (entry.value = state_value(is_revoked, expires_at));
}

Ref state_value(py::handle is_revoked, py::handle expires_at) {
    // What json.dumps writes for a bool and a plain int or None, written here.
    PyObject* revoked = is_revoked.ptr();
    PyObject* expiry = expires_at.ptr();
    if ((revoked == Py_True || revoked == Py_False) && (expiry == Py_None || PyLong_CheckExact(expiry))) {
        const char* flag = revoked == Py_True ? "true" : "false";
        if (expiry == Py_None) return steal(PyUnicode_FromFormat("{\"is_revoked\": %s, \"expires_at\": null}", flag));
        return steal(PyUnicode_FromFormat("{\"is_revoked\": %s, \"expires_at\": %R}", flag, expiry));
    }
    Ref state = steal(PyDict_New());
    if (!state || PyDict_SetItem(state.ptr(), "is_revoked"_id.ptr(), revoked) < 0 ||
        PyDict_SetItem(state.ptr(), "expires_at"_id.ptr(), expiry) < 0)
        return {};
    return try_call(names().dumps, state);
}

bool revoked_state(py::handle now, Ref& value, Ref& ttl) {
    Ref current = settings();
    Ref lifetime = current ? lifetime_seconds(current) : Ref();
    if (!lifetime) return false;
    Ref zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    if (!zero || !one) return false;
    int positive = PyObject_RichCompareBool(lifetime.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) return false;
    ttl = steal(PyNumber_Add(positive ? lifetime.ptr() : zero.ptr(), one.ptr()));
    Ref until = ttl ? steal(PyNumber_Add(now.ptr(), ttl.ptr())) : Ref();
    return until && (value = state_value(Py_True, until));
}

Ref cached_state(py::handle cached, py::handle client_id, py::handle user_id, py::handle token_id) {
    const Names& n = names();
    Ref data = try_call(n.loads, cached);
    if (!data) return {};
    Ref is_revoked = steal(PyObject_GetItem(data.ptr(), "is_revoked"_id.ptr()));
    if (!is_revoked) return {};
    Ref expires_at = get(data, "expires_at"_id);
    if (!expires_at) return {};
    PyObject* values[] = {nullptr, token_id.ptr(), user_id.ptr(), client_id.ptr(), is_revoked.ptr(), expires_at.ptr()};
    return steal(PyObject_Vectorcall(n.token.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.token_fields.ptr()));
}

int is_revoked_state(py::handle cached, py::handle client_id, py::handle user_id, py::handle token_id) {
    int present = PyObject_IsTrue(cached.ptr());
    if (present <= 0) return present;
    Ref state = cached_state(cached, client_id, user_id, token_id);
    if (!state) return -1;
    Ref revoked = try_attribute(state, "is_revoked"_id);
    return revoked ? PyObject_IsTrue(revoked.ptr()) : -1;
}

int time_to_live(py::handle expires_at, py::handle now, Ref& ttl) {
    ttl = steal(PyNumber_Subtract(expires_at.ptr(), now.ptr()));
    Ref zero = ttl ? steal(PyLong_FromLong(0)) : Ref();
    if (!zero) return -1;
    int expired = less_than(ttl, zero);
    if (expired) return expired < 0 ? -1 : 0;
    int none_left = PyObject_RichCompareBool(ttl.ptr(), zero.ptr(), Py_EQ);
    if (none_left < 0) return -1;
    return none_left && !(ttl = steal(PyLong_FromLong(1))) ? -1 : 1;
}

int less_than(py::handle a, py::handle b) { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT); }

}  // namespace vexa_core::authentication::token::service::steps
