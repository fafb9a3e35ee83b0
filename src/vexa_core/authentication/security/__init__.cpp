// vexa_core.authentication.security
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::security {

using namespace binding;

// Binds the password hash services and the encryption manager, each imported from its own
// submodule, as names of this package module, and lists all three in the module's public names.
void exec(Module& m) {
    m.doc("Security Module for Auth.");
    m.from_import("vexa_core.authentication.security.argon2", "Argon2PasswordHashService");
    m.from_import("vexa_core.authentication.security.encryption_manager", "EncryptionManager");
    m.from_import("vexa_core.authentication.security.hash", "PasswordHashService");
    m.all({"PasswordHashService", "Argon2PasswordHashService", "EncryptionManager"});
}

}  // namespace vexa_core::authentication::security
