// vexa_core.authentication.security.argon2: password hashing with Argon2id.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::security::argon2 {

using namespace binding;

namespace {

// A new hasher for every call: Argon2id with the library's default costs, made from
// the module's `PasswordHasher` and `Type`, read at call time (a host may replace
// them). The library releases the GIL while it hashes, so other threads keep running.
Ref hasher(const Scope& scope) {
    Ref type = scope.try_global("Type"_id);
    Ref id = type ? try_attribute(type, "ID"_id) : type;
    Ref make = id ? scope.try_global("PasswordHasher"_id) : id;
    return make ? try_call(make, kw<"type">(id)) : make;
}

py::object hash(Scope scope, py::handle, py::handle password) {
    Ref made = hasher(scope);
    return made ? try_call_method(made, "hash"_id, password) : made;
}

// Any failure, the hasher's making included, is a refusal, and travels as a Python
// error, not a C++ unwind; interrupts and exits pass.
py::object verify(Scope scope, py::handle, py::handle password, py::handle hashed_password) {
    return try_except(
        [&]() -> py::object {
            Ref made = hasher(scope);
            return made ? try_call_method(made, "verify"_id, hashed_password, password) : made;
        },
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
