// What the user services that read a user key share: the key helper and the
// password hasher they keep. Every step reports failure the C API's way: a null
// object (or false) with the Python error set, never a C++ unwind, since a
// refused key is an everyday answer.
//
// Defined in steps.cpp, support code of this package (it has no `exec`).
#pragma once

#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user::service::steps {

namespace py = pybind11;

// The class of the user key helper, resolved on first use.
py::handle user_helper_class();

// Binds the key tools' classes (`UserHelper`, `AuthenticationDbSettings`) in a
// user service's module `m`, and resolves them while the module loads.
void import_key_tools(binding::Module& m);

// `self.user_helper = UserHelper()` and `self.hash_service =
// AuthenticationDbSettings().password_hash_service`; false with the error set.
bool keep_key_tools(py::handle self);

}  // namespace vexa_core::authentication::user::service::steps
