// vexa_core.authentication.security.hash: the password-hashing interface.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::security::hash {

using namespace binding;

// Builds the single class PasswordHashService on top of abc.ABC, with hash and verify declared
// abstract, so a concrete hashing service must subclass it and define both methods.
void exec(Module& m) {
    m.doc("Password hashing service interface.");
    // ABC must be a name of the module before the class is built, because the base is read back
    // from the module object on the next statement.
    m.from_import("abc", {"ABC", "abstractmethod"});

    // Both methods take plain strings; verify returns a bool and expects hashed_password to be a
    // value that hash produced.
    m.cls("PasswordHashService")
        .base(m.object().attr("ABC"))
        .doc("Base class for password hashing services.")
        .abstractmethod("hash", {arg("self"), arg("password", ann::str)}, ann::str,
                        "Hash a password.\n\nArgs:\n    password: The plain password.\n\nReturns:\n    The hashed form.\n")
        .abstractmethod("verify", {arg("self"), arg("password", ann::str), arg("hashed_password", ann::str)}, ann::bool_,
                        "Verify a password against a hash.\n\nArgs:\n    password: The plain password.\n"
                        "    hashed_password: A hash made by ``hash``.\n\nReturns:\n"
                        "    True if the password is the one the hash was made from, else False.\n")
        .build();
}

}  // namespace vexa_core::authentication::security::hash
