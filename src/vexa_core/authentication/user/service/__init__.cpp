// vexa_core.authentication.user.service
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::user::service {

using namespace binding;

void exec(Module& m) {
    m.doc("User services.");
    m.from_import("vexa_core.authentication.user.service.authentication_service", "AuthenticateUserService");
    m.from_import("vexa_core.authentication.user.service.create_user_service", "CreateUserService");
    m.from_import("vexa_core.authentication.user.service.get_user_service", "GetUserService");
    m.all({"AuthenticateUserService", "CreateUserService", "GetUserService"});
}

}  // namespace vexa_core::authentication::user::service
