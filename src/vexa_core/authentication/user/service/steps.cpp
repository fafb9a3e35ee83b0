// The user services' shared steps (see steps.hpp): support code of the package.
#include "vexa_core/authentication/user/service/steps.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::user::service::steps {

using namespace binding;

namespace {

// The settings class the hash service comes from, resolved on first use.
py::handle settings_class() { return imported<"vexa_core.authentication.config", "AuthenticationDbSettings">(); }

}  // namespace

py::handle user_helper_class() { return imported<"vexa_core.authentication.user.helper.helper", "UserHelper">(); }

void import_key_tools(Module& m) {
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.user.helper.helper", "UserHelper");
    user_helper_class();
    settings_class();
}

bool keep_key_tools(py::handle self) {
    Ref helper = try_call(user_helper_class());
    if (!helper || !set_attributes(self, {{"user_helper"_id, helper}})) return false;
    Ref settings = try_call(settings_class());
    Ref hash_service = settings ? try_attribute(settings, "password_hash_service"_id) : Ref();
    return hash_service && set_attributes(self, {{"hash_service"_id, hash_service}});
}

}  // namespace vexa_core::authentication::user::service::steps
