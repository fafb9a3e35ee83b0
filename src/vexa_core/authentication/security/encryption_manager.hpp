// What the schema migrations and the start-up share with the encryption manager.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vexa_core::authentication::security::encryption_manager {

namespace py = pybind11;

// The plaintext bytes of a stored credential (URL-safe base64 of nonce, ciphertext
// and tag), opened with `cipher`; raises what decoding or decryption raises.
py::bytes open_stored(py::handle cipher, std::string_view stored);

// Start-up's check of the encryption variables, before anything reaches the
// database: when the process's manager holds no key yet, the variables must be
// there and be base32, refused with the errors of the key's derivation. Derives
// nothing (the manager does that once, when it is first built). Throws.
void check_key_variables();

}  // namespace vexa_core::authentication::security::encryption_manager
