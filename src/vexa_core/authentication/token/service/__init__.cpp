// vexa_core.authentication.token.service: the three token services.
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::token::service {

using namespace binding;

void exec(Module& m) {
    m.doc("Token related services.");
    // Each pair names a submodule of this package and the service class taken from it, so all
    // three token services are published by one call.
    m.publish({
        {"create_token_service", "CreateTokenService"},
        {"revoke_token_service", "RevokeTokenService"},
        {"verify_token_service", "VerifyTokenService"},
    });
}

}  // namespace vexa_core::authentication::token::service
