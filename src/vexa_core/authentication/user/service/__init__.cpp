// vexa_core.authentication.user.service
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user::service {

using namespace binding;

// Pairs each submodule with the service class it exposes at package level: authentication_service,
// create_user_service and get_user_service.
void exec(Module& m) {
    m.doc("User services.");
    m.publish({
        {"authentication_service", "AuthenticateUserService"},
        {"create_user_service", "CreateUserService"},
        {"get_user_service", "GetUserService"},
    });
}

}  // namespace vexa_core::authentication::user::service
