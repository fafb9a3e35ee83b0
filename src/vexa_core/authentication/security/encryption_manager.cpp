// vexa_core.authentication.security.encryption_manager: encryption of stored credentials.
#include "vexa_core/authentication/security/encryption_manager.hpp"

#include "vexa_core/authentication/common/base64_helper.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/lock.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

#include <utility>

namespace vexa_core::authentication::security::encryption_manager {

using namespace binding;
namespace base64 = common::base64_helper;

namespace {

// AES-GCM nonce length in bytes. `encrypt` puts the nonce in front of the sealed bytes, and
// `try_open_sealed` splits the blob at this same offset, so the two always agree.
constexpr Py_ssize_t nonce_size = 12;

// Hands `singleton` a maker that calls the owner's base `__new__`, together with the class-level
// `_lock`, which `__init__` also takes.
py::object manager_new(Scope scope, py::handle cls) {
    return singleton(cls, [&] { return call_super(scope.owner(), cls, "__new__"_id, cls); }, cls.attr("_lock"_id));
}

// Python calls `__init__` on every construction, even when `__new__` handed back an existing
// instance, so `_initialized` guards the key derivation. It is checked again under the lock, so
// two threads constructing at once derive the key only once.
void manager_init(Scope scope, py::handle self) {
    if (truthy(self.attr("_initialized"))) return;
    LockGuard lock(self.attr("_lock"));
    if (truthy(self.attr("_initialized"))) return;
    // If `_get_key` raises ValueError for missing or bad variables, `_initialized` stays false and
    // the next construction tries again.
    self.attr("_key") = call_method(self, "_get_key"_id);
    self.attr("_cipher") = scope.global("AESGCM")(self.attr("_key"));
    // Set last, so a reader that sees it true finds `_key` and `_cipher` already in place.
    self.attr("_initialized") = true;
}

// A view into the object's buffer that is valid only while that object lives. No type check is
// made here, so callers pass only exact `bytes`.
std::string_view bytes_of(py::handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr()))};
}

// The failure of `encrypt` or `decrypt` being handled, logged as `prefix` and the
// error (as an f-string shows it) and raised again unchanged: the null result. An
// error of the logging itself replaces it, with it as its context, as in Python.
Ref logged_failure(const Scope& scope, py::handle prefix) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};  // not caught by `except Exception`
    // Takes the exception out of the error indicator, so the logging calls below run with no error
    // pending.
    Ref error = steal(PyErr_GetRaisedException());
    while_handling(error, [&] {
        Ref logger = scope.try_global("logger"_id);
        Ref shown = logger ? steal(PyObject_Format(error.ptr(), nullptr)) : Ref();
        Ref message = shown ? steal(PyUnicode_Concat(prefix.ptr(), shown.ptr())) : Ref();
        Ref logged = message ? try_call_method(logger, "error"_id, message) : message;
    });
    return {};
}

// `text.encode()`: an exact `str` is encoded here.
Ref utf8(py::handle text) {
    // An exact `str` is encoded straight to UTF-8 bytes. A subclass or any other object goes
    // through its own `encode` method, so an override of that method is honoured.
    return PyUnicode_CheckExact(text.ptr()) ? steal(PyUnicode_AsUTF8String(text.ptr()))
                                            : try_call_method(text, "encode"_id, "utf-8"_id);
}

// `base64.urlsafe_b64encode(nonce + sealed).decode()`: the join of two `bytes`
// encoded here, anything else through the host's functions.
Ref sealed_text(const Scope& scope, py::handle nonce, py::handle sealed) {
    // Only exact `bytes` take the C++ path, because `bytes_of` reads their buffers unchecked. For
    // example, a 4-byte plaintext seals to 4+16=20 bytes, and with the 12-byte nonce the joined
    // blob is 32 bytes.
    if (PyBytes_CheckExact(nonce.ptr()) && PyBytes_CheckExact(sealed.ptr())) {
        std::string blob(bytes_of(nonce));
        blob += bytes_of(sealed);
        std::string encoded = base64::urlsafe_encode(blob, true);
        return steal(PyUnicode_FromStringAndSize(encoded.data(), Py_ssize_t(encoded.size())));
    }
    // Other types use `+` and the module's `base64`, looked up at call time, so the result is what
    // the Python expression would give.
    Ref blob = steal(PyNumber_Add(nonce.ptr(), sealed.ptr()));
    Ref module = blob ? scope.try_global("base64"_id) : Ref();
    Ref encoded = module ? try_call_method(module, "urlsafe_b64encode"_id, blob) : Ref();
    return encoded ? try_call_method(encoded, "decode"_id) : Ref();
}

// Each step runs only when the step before it produced a value, so the first failure keeps its
// error set and falls through to `logged_failure`.
py::object encrypt(Scope scope, py::handle self, py::handle data) {
    int given = PyObject_IsTrue(data.ptr());
    // Falsy data (None, '', an empty dict) encrypts to '' without touching the cipher. An error
    // from the truth test itself propagates without being logged.
    if (given <= 0) return given < 0 ? Ref() : hold(""_id);
    Ref text;
    // Returns -1 on error. Then `text` stays null and the failure is logged at the end.
    int is_dict = try_is_instance(data.ptr(), &PyDict_Type);
    if (is_dict > 0) {
        Ref json = scope.try_global("json"_id);
        // `sort_keys` makes equal dicts encrypt the same text, whatever their insertion order.
        text = json ? try_call_method(json, "dumps"_id, data, kw<"sort_keys">(Py_True)) : Ref();
    } else if (is_dict == 0) {
        text = steal(PyObject_Str(data.ptr()));
    }
    Ref plaintext = text ? utf8(text) : Ref();
    Ref secrets = plaintext ? scope.try_global("secrets"_id) : Ref();
    Ref size = secrets ? steal(PyLong_FromSsize_t(nonce_size)) : Ref();
    // A fresh random nonce is drawn on every call, since GCM must not reuse a nonce under one key.
    // The nonce travels in front of the ciphertext, so `decrypt` needs no stored state.
    Ref nonce = size ? try_call_method(secrets, "token_bytes"_id, size) : Ref();
    // With no associated data, only the nonce and the ciphertext are authenticated.
    // `try_open_sealed` also passes None; the two must match or the tag check fails.
    Ref sealed = nonce ? try_call_member(self, "_cipher"_id, "encrypt"_id, kw<"nonce">(nonce), kw<"data">(plaintext),
                                         kw<"associated_data">(Py_None))
                       : Ref();
    Ref encrypted = sealed ? sealed_text(scope, nonce, sealed) : Ref();
    return encrypted ? encrypted : logged_failure(scope, "Failed to encrypt auth data: "_id);
}

// Mirrors `encrypt`: text to UTF-8, URL-safe base64 to a blob, then the blob is split, opened and
// decoded. Every failure except a truth-test error is logged and raised again.
py::object decrypt(Scope scope, py::handle self, py::handle encrypted_data) {
    int given = PyObject_IsTrue(encrypted_data.ptr());
    if (given <= 0) return given < 0 ? Ref() : hold(""_id);
    Ref encoded = utf8(encrypted_data);
    Ref blob;
    if (encoded && PyBytes_CheckExact(encoded.ptr())) {
        // Exact bytes from the exact-`str` path are decoded in C++. Anything else goes through the
        // module's `urlsafe_b64decode`.
        blob = base64::try_urlsafe_decode(bytes_of(encoded));
    } else if (encoded) {
        Ref module = scope.try_global("base64"_id);
        blob = module ? try_call_method(module, "urlsafe_b64decode"_id, encoded) : Ref();
    }
    Ref cipher = blob ? try_attribute(self, "_cipher"_id) : Ref();
    // A wrong key or altered ciphertext makes AESGCM's `decrypt` raise InvalidTag, because the tag
    // does not verify. That error is logged and raised again.
    Ref plaintext = cipher ? try_open_sealed(cipher, blob) : Ref();
    Ref decrypted;
    // Strict decoding: plaintext that is not valid UTF-8 raises UnicodeDecodeError, which is
    // logged like any other failure.
    if (plaintext && PyBytes_CheckExact(plaintext.ptr()))
        decrypted = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(plaintext.ptr()), PyBytes_GET_SIZE(plaintext.ptr()), "strict"));
    else if (plaintext)
        decrypted = try_call_method(plaintext, "decode"_id);
    return decrypted ? decrypted : logged_failure(scope, "Failed to decrypt auth data: "_id);
}

// The two encryption variables of `environ`, decoded by `base64.b32decode`: what
// the key is derived from. ValueError when either is missing or not base32.
std::pair<py::object, py::object> key_material(py::handle environ, py::handle base64) {
    py::object password = dict_get(environ, "VEXA_AUTH_ENCRYPTION_PASSWORD"_id);
    py::object salt = dict_get(environ, "VEXA_AUTH_ENCRYPTION_SALT"_id);
    // An empty value counts as missing, the same as an absent key.
    if (!truthy(password) || !truthy(salt))
        raise(PyExc_ValueError, "VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required");
    std::pair<py::object, py::object> decoded;
    // Any error from `b32decode`, such as a bad character or bad padding, is raised again as
    // ValueError, chained from the original and carrying its message.
    try_except(
        [&] {
            py::object b32decode = base64.attr("b32decode");
            decoded = {b32decode(password), b32decode(salt)};
        },
        [&](py::error_already_set& error) {
            raise_from(error, PyExc_ValueError, "Invalid base32 encoding in password or salt: " + text(error.value()));
        });
    return decoded;
}

// Reads the environment at call time, so the key reflects the variables present when the manager
// is first initialized. Later changes have no effect until `_reset_singleton` lets `__init__` run
// again.
py::object get_key(Scope scope, py::handle self) {
    auto [password_bytes, salt_bytes] = key_material(scope.global("os"_id).attr("environ"_id), scope.global("base64"_id));
    // Key length and iteration count are read through `self`, so a subclass may override them.
    // `exec` sets them to 32 bytes (an AES-256 key) and 100000.
    py::object kdf = scope.global("PBKDF2HMAC")(py::arg("algorithm") = scope.global("hashes").attr("SHA256")(),
                                                 py::arg("length") = self.attr("MINIMUM_KEY_LENGTH"),
                                                 py::arg("salt") = salt_bytes,
                                                 py::arg("iterations") = self.attr("MINIMUM_ITERATIONS"));
    py::object key = kdf.attr("derive")(password_bytes);  // PBKDF2 runs with the GIL released
    // Logged only after `derive` succeeds.
    scope.global("logger"_id).attr("info")("Using PBKDF2-derived key from base32-encoded password and salt for auth encryption");
    return key;
}

}  // namespace

// Splits a blob made by `encrypt`: the first 12 bytes are the nonce, the rest is the ciphertext
// with its 16-byte tag. For example, a 32-byte blob gives a 12-byte nonce and 20 bytes to open.
Ref try_open_sealed(py::handle cipher, py::handle blob) {
    Ref nonce = steal(PySequence_GetSlice(blob.ptr(), 0, nonce_size));
    // An end of PY_SSIZE_T_MAX takes the slice to the end of the blob. A blob of 12 bytes or fewer
    // yields empty data rather than an error here.
    Ref data = nonce ? steal(PySequence_GetSlice(blob.ptr(), nonce_size, PY_SSIZE_T_MAX)) : Ref();
    if (!data) return {};
    return try_call_method(cipher, "decrypt"_id, kw<"nonce">(nonce), kw<"data">(data), kw<"associated_data">(Py_None));
}

// Lets a caller fail early on missing or invalid key variables by raising the same ValueError as
// `__init__`. It checks only while no initialized manager exists, since an initialized one no
// longer reads the environment.
void check_key_variables() {
    // This module's globals as the key's derivation reads them, at the time of the call.
    const py::object& module = resolve_once<py::object>(
        [] { return py::module_::import("vexa_core.authentication.security.encryption_manager"); });
    py::object manager = module.attr("EncryptionManager").attr("_instance"_id);
    if (!manager.is_none() && truthy(manager.attr("_initialized"_id))) return;  // its key is derived for good
    key_material(module.attr("os"_id).attr("environ"_id), module.attr("base64"_id));
}

namespace {

// The old instance keeps its own `_initialized`, `_key` and `_cipher` instance attributes and goes
// on working with the old key. Only new constructions see the cleared class state.
void reset_singleton(py::handle cls) {
    cls.attr("_instance") = py::none();
    cls.attr("_initialized") = false;
}

constexpr const char* class_doc = R"(Manages encryption and decryption of sensitive authentication information.

Using AES-256-GCM authenticated encryption.)";

constexpr const char* new_doc = "Return the one encryption manager of the process, creating it if needed.";

constexpr const char* init_doc = R"(Derive the key and build the cipher, once per process.

Raises:
    ValueError: If VEXA_AUTH_ENCRYPTION_PASSWORD or VEXA_AUTH_ENCRYPTION_SALT is
        missing or is not base32.
)";

constexpr const char* encrypt_doc = R"(Encrypt authentication data.

Args:
    data: Text, or a dictionary (serialized as JSON with sorted keys); any other
        value is encrypted as its text.

Returns:
    URL-safe base64 of a random 12-byte nonce followed by the AES-256-GCM ciphertext
    and tag; the empty text for empty data.
)";

constexpr const char* decrypt_doc = R"(Decrypt authentication data.

Args:
    encrypted_data: Text made by ``encrypt``.

Returns:
    The plaintext; the empty text for empty data. An encrypted dictionary comes
    back as its JSON text.
)";

// The numbers stated in this docstring must match MINIMUM_ITERATIONS and MINIMUM_KEY_LENGTH as set
// in `exec`.
constexpr const char* get_key_doc = R"(Derive the encryption key from the environment.

PBKDF2-HMAC-SHA256 (100000 iterations, 32 bytes) over the base32-decoded
VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT.

Returns:
    The 32-byte key.
)";

constexpr const char* reset_doc = "Forget the instance, so that the next construction creates one and derives the key again (for tests).";

}  // namespace

// Binds every module-level name that the method bodies look up at call time (base64, json,
// secrets, os, AESGCM, PBKDF2HMAC, hashes, logger), so replacing one of them on the module changes
// what the methods use.
void exec(Module& m) {
    m.doc("Encryption manager uses AES-256-GCM for authenticated encryption.");
    m.import("base64");
    m.import("json");
    m.import("logging");
    m.import("os");
    m.import("secrets");
    m.from_import("threading", "Lock");
    m.from_import("typing", {"Any", "Dict", "Union"});
    m.from_import("cryptography.hazmat.primitives", "hashes");
    m.from_import("cryptography.hazmat.primitives.ciphers.aead", "AESGCM");
    m.from_import("cryptography.hazmat.primitives.kdf.pbkdf2", "PBKDF2HMAC");
    m.logger();

    // `_instance`, `_lock` and `_initialized` live on the class. `__init__` then stores
    // `_initialized` on the instance, which shadows the class value.
    m.cls("EncryptionManager")
        .doc(class_doc)
        .class_attribute("MINIMUM_KEY_LENGTH", ann::int_, py::int_(32))
        .class_attribute("MINIMUM_ITERATIONS", ann::int_, py::int_(100000))
        .class_attribute("_instance", py::none())
        .class_attribute("_lock", m.object().attr("Lock")())
        .class_attribute("_initialized", py::bool_(false))
        .staticmethod("__new__", {arg("cls")}, Ann::forward("EncryptionManager"), body(manager_new), new_doc)
        .method("__init__", {arg("self")}, ann::None, body(manager_init), init_doc)
        .method("encrypt", {arg("self"), arg("data", ann::Union(ann::str, ann::Dict(ann::str, ann::Any)))}, ann::str,
                body(encrypt), encrypt_doc)
        .method("decrypt", {arg("self"), arg("encrypted_data", ann::str)}, ann::str, body(decrypt), decrypt_doc)
        .method("_get_key", {arg("self")}, ann::bytes, body(get_key), get_key_doc)
        .classmethod("_reset_singleton", {arg("cls")}, ann::None, body(reset_singleton), reset_doc)
        .build();
}

}  // namespace vexa_core::authentication::security::encryption_manager
