// vexa_core.authentication.common.base64_helper: the unpadded URL-safe base64 pair of the key formats.
#include "vexa_core/authentication/common/base64_helper.hpp"

#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::common::base64_helper {

using namespace binding;

std::string urlsafe_encode(std::string_view bytes, bool padded) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned group = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                         unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += alphabet[group >> 6 & 63];
        out += alphabet[group & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        unsigned group = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) group |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        if (rest == 2) out += alphabet[group >> 6 & 63];
        if (padded) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

py::bytes urlsafe_decode(std::string_view data) {
    std::string standard(data);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return py::module_::import("binascii").attr("a2b_base64")(py::bytes(standard), py::arg("strict_mode") = false);
}

namespace {

py::object encode_base64(py::handle to_encode) {
    py::object utf8 = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(py::str(to_encode).ptr()));
    if (!utf8) throw py::error_already_set();
    std::string_view bytes(PyBytes_AS_STRING(utf8.ptr()), size_t(PyBytes_GET_SIZE(utf8.ptr())));
    return py::str(urlsafe_encode(bytes, false));
}

py::object decode_base64(py::handle to_decode) {
    Py_ssize_t length = PyObject_Size(to_decode.ptr());
    if (length < 0) throw py::error_already_set();
    py::str padding(std::string(size_t(4 - length % 4), '='));
    py::object padded = py::reinterpret_steal<py::object>(PyNumber_Add(to_decode.ptr(), padding.ptr()));
    if (!padded) throw py::error_already_set();
    py::bytes decoded;
    if (PyUnicode_Check(padded.ptr())) {
        if (!PyUnicode_IS_ASCII(padded.ptr())) raise(PyExc_ValueError, "string argument should contain only ASCII characters");
        decoded = urlsafe_decode({static_cast<const char*>(PyUnicode_DATA(padded.ptr())), size_t(PyUnicode_GET_LENGTH(padded.ptr()))});
    } else {
        decoded = py::module_::import("base64").attr("urlsafe_b64decode")(padded);
    }
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(decoded.ptr()), PyBytes_GET_SIZE(decoded.ptr()), "strict");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

constexpr const char* encode_doc = R"(Encode a value as unpadded URL-safe base64.

Args:
    to_encode: Any value; its text form is encoded as UTF-8.

Returns:
    The URL-safe base64 text, without "=" padding.
)";

constexpr const char* decode_doc = R"(Decode unpadded URL-safe base64 text.

Args:
    to_decode: Text made by ``encode_base64``.

Returns:
    The decoded UTF-8 text.

Raises:
    ValueError: If the text is not base64 or the bytes are not UTF-8.
)";

}  // namespace

void exec(Module& m) {
    m.doc("URL-safe base64 helpers of the client and user key formats.");
    m.import("base64");
    m.def("encode_base64", {arg("to_encode", ann::Any)}, ann::str, body(encode_base64), encode_doc);
    m.def("decode_base64", {arg("to_decode", ann::str)}, ann::str, body(decode_base64), decode_doc);
}

}  // namespace vexa_core::authentication::common::base64_helper
