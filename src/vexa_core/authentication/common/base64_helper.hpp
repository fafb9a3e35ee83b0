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

// Decodes `text` into `out` when it is unpadded URL-safe base64 in its one
// canonical form: characters of the URL-safe alphabet only, no "=", and the unused
// bits of a last partial group zero. Every base64 decoder, lenient or strict,
// reads such text as the same bytes. False, with nothing decoded, for any other
// text.
bool decode_canonical(std::string_view text, std::string& out);

}  // namespace vexa_core::authentication::common::base64_helper
