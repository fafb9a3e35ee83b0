// vexa_core.authentication.security.argon2: password hashing with Argon2id.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::security::argon2 {

using namespace binding;

namespace {

// The process's hasher, made on first use: Argon2id with the library's default
// costs. It holds only its parameters, so every call and thread shares it; the
// library releases the GIL while it hashes, so other threads keep running.
const py::object& hasher() {
    return resolve_once<py::object>([] {
        py::module_ argon2 = py::module_::import("argon2");
        py::object argon2id = argon2.attr("Type").attr("ID");
        return call(argon2.attr("PasswordHasher"), kw<"type">(argon2id));
    });
}

py::object hash(py::handle, py::handle password) { return try_call_method(hasher(), "hash"_id, password); }

// Any failure is a refusal, and travels as a Python error, not a C++ unwind;
// interrupts and exits pass.
py::object verify(py::handle, py::handle password, py::handle hashed_password) {
    return try_except([&]() -> py::object { return try_call_method(hasher(), "verify"_id, hashed_password, password); },
                      [](py::object) -> py::object { return py::bool_(false); });
}

constexpr const char* hash_doc = R"(Hash a password with Argon2id.

Args:
    password: The plain password.

Returns:
    The Argon2 encoded hash, carrying its own costs and random salt.
)";

constexpr const char* verify_doc = R"(Verify a password against an Argon2 encoded hash.

Args:
    password: The plain password.
    hashed_password: The stored hash.

Returns:
    True if they match; False otherwise, also for a hash that is not a valid
    Argon2 encoded hash or any other error.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Argon2 password hashing service.");
    m.from_import("argon2", {"PasswordHasher", "Type"});
    hasher();  // made while the module loads
    py::object base = m.from_import("vexa_core.authentication.security.hash", "PasswordHashService");

    m.cls("Argon2PasswordHashService")
        .base(base)
        .doc("Argon2 Password Hash Service.")
        .method("hash", {arg("self"), arg("password", ann::str)}, ann::str, body(hash), hash_doc)
        .method("verify", {arg("self"), arg("password", ann::str), arg("hashed_password", ann::str)}, ann::bool_,
                body(verify), verify_doc)
        .build();
}

}  // namespace vexa_core::authentication::security::argon2
