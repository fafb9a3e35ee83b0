// vexa_core.authentication.token.service: the three token services.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::service {

using namespace binding;

void exec(Module& m) {
    m.doc("Token related services.");
    m.from_import("vexa_core.authentication.token.service.create_token_service", "CreateTokenService");
    m.from_import("vexa_core.authentication.token.service.revoke_token_service", "RevokeTokenService");
    m.from_import("vexa_core.authentication.token.service.verify_token_service", "VerifyTokenService");
    m.all({"CreateTokenService", "RevokeTokenService", "VerifyTokenService"});
}

}  // namespace vexa_core::authentication::token::service
