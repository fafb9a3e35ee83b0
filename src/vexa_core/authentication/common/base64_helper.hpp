// URL-safe base64 as the authentication modules use it (key formats, stored credentials).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vexa_core::authentication::common::base64_helper {

namespace py = pybind11;

// RFC 4648 section 5 encoding of `bytes`, with or without "=" padding.
std::string urlsafe_encode(std::string_view bytes, bool padded);

// `base64.urlsafe_b64decode(data)` for bytes: the host's lenient decoder
// ("+" and "/" accepted, characters outside the alphabet skipped). A null object
// with the Python error set when the data is not base64.
py::object try_urlsafe_decode(std::string_view data);

}  // namespace vexa_core::authentication::common::base64_helper
