// What the schema migrations share with the encryption manager.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vexa_core::authentication::security::encryption_manager {

namespace py = pybind11;

// The plaintext bytes of a stored credential (URL-safe base64 of nonce, ciphertext
// and tag), opened with `cipher`; raises what decoding or decryption raises.
py::bytes open_stored(py::handle cipher, std::string_view stored);

}  // namespace vexa_core::authentication::security::encryption_manager
