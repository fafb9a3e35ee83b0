// vexa_core.authentication.common.base64_helper: the unpadded URL-safe base64 pair of the key formats.
//
// Well-formed text (only characters of the alphabet, no "=") is decoded here;
// anything else goes to the host's lenient decoder, `binascii.a2b_base64`, so that
// every odd input decodes, or fails, exactly as `base64.urlsafe_b64decode` does.
// Expected failures (bad text, bad UTF-8) are set as Python errors and returned as
// a null result, never thrown through C++. The native paths read exact `str` and
// `bytes` only, which run no Python code; anything else (a `str` subclass with its
// own `len` or `+`) goes through the host's functions, holding what it uses.
#include "vexa_core/authentication/common/base64_helper.hpp"

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

#include <array>

namespace vexa_core::authentication::common::base64_helper {

using namespace binding;

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The six bits of each character of either alphabet ("-_" or "+/"), 64 for any other byte.
constexpr std::array<unsigned char, 256> sextets = [] {
    std::array<unsigned char, 256> table{};
    table.fill(64);
    for (unsigned i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    table['+'] = 62;
    table['/'] = 63;
    return table;
}();

size_t encoded_size(size_t bytes, bool padded) { return padded ? (bytes + 2) / 3 * 4 : (bytes * 4 + 2) / 3; }

void encode_into(std::string_view bytes, bool padded, char* out) {
    auto byte = [&](size_t i) { return unsigned(static_cast<unsigned char>(bytes[i])); };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        *out++ = alphabet[group >> 18 & 63];
        *out++ = alphabet[group >> 12 & 63];
        *out++ = alphabet[group >> 6 & 63];
        *out++ = alphabet[group & 63];
    }
    size_t rest = bytes.size() - i;
    if (!rest) return;
    unsigned group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *out++ = alphabet[group >> 18 & 63];
    *out++ = alphabet[group >> 12 & 63];
    if (rest == 2) *out++ = alphabet[group >> 6 & 63];
    if (padded) {
        *out++ = '=';
        if (rest == 1) *out++ = '=';
    }
}

// Decodes text of alphabet characters only, as the lenient decoder reads it once
// padded: the bits left over in a last partial group are dropped. False, with
// nothing decoded, when a character is outside the alphabet or the length leaves
// one character over (for the host's decoder to explain).
bool decode_plain(std::string_view text, std::string& out) {
    if (text.size() % 4 == 1) return false;
    out.resize(text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0));
    unsigned char* to = reinterpret_cast<unsigned char*>(out.data());
    unsigned group = 0, invalid = 0;
    size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        unsigned a = sextets[static_cast<unsigned char>(text[i])], b = sextets[static_cast<unsigned char>(text[i + 1])],
                 c = sextets[static_cast<unsigned char>(text[i + 2])], d = sextets[static_cast<unsigned char>(text[i + 3])];
        invalid |= a | b | c | d;
        group = a << 18 | b << 12 | c << 6 | d;
        *to++ = static_cast<unsigned char>(group >> 16);
        *to++ = static_cast<unsigned char>(group >> 8);
        *to++ = static_cast<unsigned char>(group);
    }
    if (size_t rest = text.size() - i) {
        group = 0;
        for (size_t k = 0; k < rest; ++k) {
            unsigned s = sextets[static_cast<unsigned char>(text[i + k])];
            invalid |= s;
            group |= s << (18 - 6 * k);
        }
        *to++ = static_cast<unsigned char>(group >> 16);
        if (rest == 3) *to++ = static_cast<unsigned char>(group >> 8);
    }
    return !(invalid & 64);
}

// binascii.a2b_base64, looked up once.
PyObject* a2b_base64() {
    return resolve_once<py::object>([] { return py::module_::import("binascii").attr("a2b_base64"); }).ptr();
}

// The host's decoder on `text` with "-_" read as "+/" and `padding` "=" appended:
// new bytes, or null with the decoder's error set.
PyObject* decode_by_host(std::string_view text, size_t padding) {
    std::string standard;
    standard.reserve(text.size() + padding);
    for (char c : text) standard += c == '-' ? '+' : c == '_' ? '/' : c;
    standard.append(padding, '=');
    PyObject* data = PyBytes_FromStringAndSize(standard.data(), Py_ssize_t(standard.size()));
    if (!data) return nullptr;
    PyObject* decoded = PyObject_CallOneArg(a2b_base64(), data);
    Py_DECREF(data);
    return decoded;
}

// `base64.urlsafe_b64decode(text + "=" * padding)` for ASCII text: new bytes, or
// null with Python's error set. Alphabet characters followed by enough "=" to
// complete the last group (more are ignored) are decoded here.
PyObject* decode(std::string_view text, size_t padding) {
    size_t data = text.find_last_not_of('=') + 1;  // 0 when there is none
    size_t pads = text.size() - data + padding, rest = data % 4;
    std::string decoded;
    if ((rest == 0 || (rest == 2 && pads >= 2) || (rest == 3 && pads >= 1)) && decode_plain(text.substr(0, data), decoded))
        return PyBytes_FromStringAndSize(decoded.data(), Py_ssize_t(decoded.size()));
    return decode_by_host(text, padding);
}

py::object encode_base64(py::handle to_encode) {
    py::object text = steal(PyObject_Str(to_encode.ptr()));
    if (!text) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) return {};
    std::string_view bytes(utf8, size_t(size));
    PyObject* encoded = PyUnicode_New(Py_ssize_t(encoded_size(bytes.size(), false)), 127);
    if (!encoded) return {};
    encode_into(bytes, false, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(encoded)));
    return steal(encoded);
}

// `base64.urlsafe_b64decode(to_decode + "=" * (4 - len(to_decode) % 4)).decode("utf-8")`
py::object decode_base64(Scope scope, py::handle to_decode) {
    PyObject* text = to_decode.ptr();
    py::object decoded;
    if (PyUnicode_CheckExact(text)) {
        if (!PyUnicode_IS_ASCII(text)) {
            PyErr_SetString(PyExc_ValueError, "string argument should contain only ASCII characters");
            return {};
        }
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        std::string_view ascii(static_cast<const char*>(PyUnicode_DATA(text)), size_t(length));
        decoded = steal(decode(ascii, size_t(4 - length % 4)));
    } else {
        // Anything else has its own `len` and `+`, and goes through the host's functions.
        Py_ssize_t length = PyObject_Size(text);
        if (length < 0) return {};
        py::str padding(std::string(size_t(4 - length % 4), '='));
        py::object padded = steal(PyNumber_Add(text, padding.ptr()));
        if (!padded) return {};
        Ref base64 = scope.try_global("base64"_id);
        Ref decoder = base64 ? try_attribute(base64, "urlsafe_b64decode"_id) : base64;
        if (!decoder) return {};
        decoded = steal(PyObject_CallOneArg(decoder.ptr(), padded.ptr()));
        if (decoded && !PyBytes_Check(decoded.ptr()))
            return steal(PyObject_CallMethodOneArg(decoded.ptr(), "decode"_id.ptr(), "utf-8"_id.ptr()));
    }
    if (!decoded) return {};
    return steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(decoded.ptr()), PyBytes_GET_SIZE(decoded.ptr()), "strict"));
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

std::string urlsafe_encode(std::string_view bytes, bool padded) {
    std::string out(encoded_size(bytes.size(), padded), '\0');
    encode_into(bytes, padded, out.data());
    return out;
}

py::object try_urlsafe_decode(std::string_view data) { return steal(decode(data, 0)); }

bool decode_canonical(std::string_view text, std::string& out) {
    if (text.find_first_of("+/") != text.npos || !decode_plain(text, out)) return false;
    size_t rest = text.size() % 4;  // 0, 2 or 3 once decode_plain has taken it
    if (rest && (sextets[static_cast<unsigned char>(text.back())] & (rest == 2 ? 0xF : 0x3))) {
        out.clear();
        return false;
    }
    return true;
}

void exec(Module& m) {
    m.doc("URL-safe base64 helpers of the client and user key formats.");
    m.import("base64");
    m.def("encode_base64", {arg("to_encode", ann::Any)}, ann::str, body(encode_base64), encode_doc);
    m.def("decode_base64", {arg("to_decode", ann::str)}, ann::str, body(decode_base64), decode_doc);
}

}  // namespace vexa_core::authentication::common::base64_helper
