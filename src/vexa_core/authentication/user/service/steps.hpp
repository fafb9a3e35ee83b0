// What the user services that read a user key share: the key helper and the
// password hasher they keep. Every step reports failure the C API's way: a null
// object (or false) with the Python error set, never a C++ unwind, since a
// refused key is an everyday answer.
#pragma once

#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/python.hpp"

namespace vexa_core::authentication::user::service {

namespace py = pybind11;
using namespace binding;

// The classes the key tools are made from, resolved once.
inline py::handle user_helper_class() { return imported<"vexa_core.authentication.user.helper.helper", "UserHelper">(); }
inline py::handle settings_class() { return imported<"vexa_core.authentication.config", "AuthenticationDbSettings">(); }

// Binds the key tools' classes in a user service's module `m`, and resolves them
// while the module loads.
inline void import_key_tools(Module& m) {
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.user.helper.helper", "UserHelper");
    user_helper_class();
    settings_class();
}

// `self.user_helper = UserHelper()` and `self.hash_service =
// AuthenticationDbSettings().password_hash_service`; false with the error set.
inline bool keep_key_tools(py::handle self) {
    Ref helper = try_call(user_helper_class());
    if (!helper || !set_attributes(self, {{"user_helper"_id, helper}})) return false;
    Ref settings = try_call(settings_class());
    Ref hash_service = settings ? attribute(settings, "password_hash_service"_id) : Ref();
    return hash_service && set_attributes(self, {{"hash_service"_id, hash_service}});
}

}  // namespace vexa_core::authentication::user::service
