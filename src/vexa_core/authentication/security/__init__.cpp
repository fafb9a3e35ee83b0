// vexa_core.authentication.security
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::security {

using namespace binding;

void exec(Module& m) {
    m.doc("Security Module for Auth.");
    m.publish({
        {"hash", "PasswordHashService"},
        {"argon2", "Argon2PasswordHashService"},
        {"encryption_manager", "EncryptionManager"},
    });
}

}  // namespace vexa_core::authentication::security
