// What the schema migrations and the start-up share with the encryption manager.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa_core::authentication::security::encryption_manager {

namespace py = pybind11;

// `cipher.decrypt(blob[:12], blob[12:], None)`: the plaintext of a stored
// credential's decoded bytes (nonce, then ciphertext and tag). A null object with
// the Python error set when the cipher refuses them.
py::object try_open_sealed(py::handle cipher, py::handle blob);

// Start-up's check of the encryption variables, before anything reaches the
// database: when the process's manager holds no key yet, the variables must be
// there and be base32, refused with the errors of the key's derivation. Derives
// nothing (the manager does that once, when it is first built). Throws.
void check_key_variables();

}  // namespace vexa_core::authentication::security::encryption_manager
