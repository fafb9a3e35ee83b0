// vexa_core.authentication.security.encryption_manager: encryption of stored credentials.
#include "vexa_core/authentication/security/encryption_manager.hpp"

#include "vexa_core/authentication/common/base64_helper.hpp"

#include "vexa_core/binding/modules.hpp"

#include <utility>

namespace vexa_core::authentication::security::encryption_manager {

using namespace binding;
namespace base64 = common::base64_helper;

namespace {

constexpr Py_ssize_t nonce_size = 12;

py::object manager_new(Scope scope, py::handle cls) {
    return singleton(cls, [&] { return call_super(scope.owner(), cls, "__new__"_id, cls); }, cls.attr("_lock"_id));
}

void manager_init(Scope scope, py::handle self) {
    if (truthy(self.attr("_initialized"))) return;
    LockGuard lock(self.attr("_lock"));
    if (truthy(self.attr("_initialized"))) return;
    self.attr("_key") = call_method(self, "_get_key"_id);
    self.attr("_cipher") = scope.global("AESGCM")(self.attr("_key"));
    self.attr("_initialized") = true;
}

// Runs `step`; an error is logged as `prefix` and its text, then raised again unchanged.
template <class F>
py::object logged(const Scope& scope, const char* prefix, F&& step) {
    return try_except(step, [&](py::error_already_set& error) -> py::object {
        call_method(scope.global("logger"_id), "error"_id, py::str(prefix) + py::str(error.value()));
        throw std::move(error);
    });
}

std::string_view bytes_of(py::handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr()))};
}

py::object utf8(py::handle text) {
    return PyUnicode_CheckExact(text.ptr()) ? steal(PyUnicode_AsUTF8String(text.ptr()))
                                            : call_method(text, "encode"_id, py::str("utf-8"));
}

py::object encrypt(Scope scope, py::handle self, py::handle data) {
    if (!truthy(data)) return py::str("");
    return logged(scope, "Failed to encrypt auth data: ", [&]() -> py::object {
        py::object text = is_instance(data, &PyDict_Type)
                              ? call_method(scope.global("json"_id), "dumps"_id, data, kw<"sort_keys">(Py_True))
                              : py::str(data);
        py::object plaintext = utf8(text);
        if (!plaintext) throw py::error_already_set();
        py::object nonce = scope.global("secrets"_id).attr("token_bytes")(nonce_size);
        py::object sealed = call_method(self.attr("_cipher"_id), "encrypt"_id, kw<"nonce">(nonce), kw<"data">(plaintext),
                                        kw<"associated_data">(Py_None));
        std::string blob(bytes_of(nonce));
        blob += bytes_of(sealed);
        return py::str(base64::urlsafe_encode(blob, true));
    });
}

py::object decrypt(Scope scope, py::handle self, py::handle encrypted_data) {
    if (!truthy(encrypted_data)) return py::str("");
    return logged(scope, "Failed to decrypt auth data: ", [&]() -> py::object {
        py::object encoded = utf8(encrypted_data);
        if (!encoded) throw py::error_already_set();
        py::bytes plaintext = open_stored(self.attr("_cipher"), bytes_of(encoded));
        PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(plaintext.ptr()), PyBytes_GET_SIZE(plaintext.ptr()), "strict");
        if (!decoded) throw py::error_already_set();
        return steal(decoded);
    });
}

// The two encryption variables of `environ`, decoded by `base64.b32decode`: what
// the key is derived from. ValueError when either is missing or not base32.
std::pair<py::object, py::object> key_material(py::handle environ, py::handle base64) {
    py::object password = dict_get(environ, "VEXA_AUTH_ENCRYPTION_PASSWORD"_id);
    py::object salt = dict_get(environ, "VEXA_AUTH_ENCRYPTION_SALT"_id);
    if (!truthy(password) || !truthy(salt))
        raise(PyExc_ValueError, "VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required");
    std::pair<py::object, py::object> decoded;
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

py::object get_key(Scope scope, py::handle self) {
    auto [password_bytes, salt_bytes] = key_material(scope.global("os"_id).attr("environ"_id), scope.global("base64"_id));
    py::object kdf = scope.global("PBKDF2HMAC")(py::arg("algorithm") = scope.global("hashes").attr("SHA256")(),
                                                 py::arg("length") = self.attr("MINIMUM_KEY_LENGTH"),
                                                 py::arg("salt") = salt_bytes,
                                                 py::arg("iterations") = self.attr("MINIMUM_ITERATIONS"));
    py::object key = kdf.attr("derive")(password_bytes);  // PBKDF2 runs with the GIL released
    scope.global("logger"_id).attr("info")("Using PBKDF2-derived key from base32-encoded password and salt for auth encryption");
    return key;
}

}  // namespace

py::bytes open_stored(py::handle cipher, std::string_view stored) {
    py::bytes blob = base64::urlsafe_decode(stored);
    std::string_view bytes = bytes_of(blob);
    size_t split = std::min(bytes.size(), size_t(nonce_size));
    py::bytes nonce(bytes.substr(0, split)), data(bytes.substr(split));
    return call_method(cipher, "decrypt"_id, kw<"nonce">(nonce), kw<"data">(data), kw<"associated_data">(Py_None));
}

void check_key_variables() {
    // This module's globals as the key's derivation reads them, at the time of the call.
    const py::object& module = resolve_once<py::object>(
        [] { return py::module_::import("vexa_core.authentication.security.encryption_manager"); });
    py::object manager = module.attr("EncryptionManager").attr("_instance"_id);
    if (!manager.is_none() && truthy(manager.attr("_initialized"_id))) return;  // its key is derived for good
    key_material(module.attr("os"_id).attr("environ"_id), module.attr("base64"_id));
}

namespace {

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

constexpr const char* get_key_doc = R"(Derive the encryption key from the environment.

PBKDF2-HMAC-SHA256 (100000 iterations, 32 bytes) over the base32-decoded
VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT.

Returns:
    The 32-byte key.
)";

constexpr const char* reset_doc = "Forget the instance, so that the next construction creates one and derives the key again (for tests).";

}  // namespace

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
