// The one shape of the library's keys: client API keys and user keys.
//
// A key is a fixed prefix, then the unpadded URL-safe base64 of the id's text,
// ".", the same of a name (the client's name, the user's identifier), ".", and
// the secret as stored. Parsing skips as many characters as the prefix has,
// without comparing them, and needs at least three segments. Building and
// parsing are native, and the common key (ASCII text, a one-character ASCII
// delimiter) is read in place; where a step would behave differently from the
// library's own Python-level steps (an exotic key type, a segment outside the
// URL-safe alphabet), it takes those steps as they are, so results, errors and
// causes are the same either way. Failures are set as Python errors and
// returned as null results.
//
// A helper class declares its format once, as a constexpr `KeySpec`, and binds
// the steps below instantiated with it. What the steps use is resolved by
// `resolve<spec>()`, which the helper's module calls while it loads: resolving
// it later, with a refused key's error already set, would fail.
#pragma once

#include "vexa_core/authentication/common/base64_helper.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace vexa_core::authentication::common::key_format {

namespace py = pybind11;
using binding::resolve_once;
using binding::steal;

// A key format, as its helper declares it.
struct KeySpec {
    const char* prefix_name;    // the class constant holding the prefix ("API_KEY_PREFIX")
    const char* length_name;    // the class constant holding the secret's byte count ("API_KEY_LENGTH")
    const char* name_field;     // the record's name field ("name")
    const char* record_module;  // the module of the parsed record's class
    const char* record_class;   // the parsed record's class ("ClientBasic")
    const char* error_class;    // what a bad key raises, from vexa_core.exception ("InvalidClientException")
    const char* too_few;        // its message for fewer than three segments ("Invalid API Key.")
    bool own_error_passes;      // whether that error leaves parsing unchanged, or is wrapped like any other
};

namespace detail {

// A format's Python objects.
struct Format {
    py::object prefix_name, length_name, name_field;  // interned
    py::object record, record_keywords;               // the class; ("id", <name field>, "secret")
    py::object validate;  // its validator's validate_python, while the class keeps pydantic's __init__; else None
    py::object error, too_few;
    bool own_error_passes;
};

// What the key steps of every format use.
struct Shared {
    py::object model_init;     // pydantic.BaseModel.__init__
    py::object decode_base64;  // the library's decode_base64, for segments it decodes itself
    py::object base64_error;   // binascii.Error
    py::object uuid_type;      // uuid.UUID
    py::object token_urlsafe;  // secrets.token_urlsafe
};

inline const Shared& shared() {
    return resolve_once<Shared>([] {
        return Shared{py::module_::import("pydantic").attr("BaseModel").attr("__init__"),
                      py::module_::import("vexa_core.authentication.common.base64_helper").attr("decode_base64"),
                      py::module_::import("binascii").attr("Error"), py::module_::import("uuid").attr("UUID"),
                      py::module_::import("secrets").attr("token_urlsafe")};
    });
}

inline py::object interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return steal(name);
}

template <const KeySpec& spec>
const Format& format() {
    return resolve_once<Format>([] {
        const Shared& n = shared();
        py::object record = py::module_::import(spec.record_module).attr(spec.record_class);
        // Calling the class runs pydantic's __init__, which hands the keywords
        // to the class's validator; the validator is called directly.
        py::object validate = py::none();
        if (py::object(record.attr("__init__")).is(n.model_init))
            validate = record.attr("__pydantic_validator__").attr("validate_python");
        return Format{interned(spec.prefix_name),
                      interned(spec.length_name),
                      interned(spec.name_field),
                      record,
                      py::make_tuple("id", spec.name_field, "secret"),
                      validate,
                      py::module_::import("vexa_core.exception").attr(spec.error_class),
                      py::str(spec.too_few),
                      spec.own_error_passes};
    });
}

using binding::Ref;  // a strong reference; null with the Python error set on failure
using binding::try_attribute;
using binding::operator""_id;

// ---------------------------------------------------------------- secrets

// secrets.token_urlsafe(self.<length constant>)
inline py::object generate_secret(py::handle self, const Format& format) {
    Ref length = try_attribute(self, format.length_name);
    if (!length) return {};
    long bytes = PyLong_CheckExact(length.ptr()) ? PyLong_AsLong(length.ptr()) : -1;
    if (bytes < 0 || bytes > 1024) {  // anything but a plain count: as secrets does it
        PyErr_Clear();
        return steal(PyObject_CallOneArg(shared().token_urlsafe.ptr(), length.ptr()));
    }
    std::string random(size_t(bytes), '\0');
    for (size_t filled = 0; filled < random.size();) {
        ssize_t got = getrandom(random.data() + filled, random.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) return {};
                continue;
            }
            return steal(PyErr_SetFromErrno(PyExc_OSError));
        }
        filled += size_t(got);
    }
    std::string text = base64_helper::urlsafe_encode(random, false);
    return steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

// ---------------------------------------------------------------- building

// The canonical text of a UUID's 128-bit value, as `str(uuid)` gives it.
inline bool uuid_text(PyObject* value, char (&out)[36]) {
    unsigned char bytes[16];
    if (PyLong_AsNativeBytes(value, bytes, 16, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER) != 16 ||
        PyErr_Occurred())
        return false;
    static constexpr char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = hex[bytes[i] >> 4];
        out[at++] = hex[bytes[i] & 15];
    }
    return true;
}

// encode_base64(value): the unpadded URL-safe base64 of str(value)'s UTF-8 bytes.
inline Ref encode_segment(PyObject* value) {
    std::string encoded;
    char id[36];
    Ref int_value;
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(shared().uuid_type.ptr()) &&
        (int_value = try_attribute(value, "int"_id)) && PyLong_CheckExact(int_value.ptr()) &&
        uuid_text(int_value.ptr(), id)) {
        encoded = base64_helper::urlsafe_encode({id, sizeof id}, false);
    } else {
        if (!binding::clear_exception()) return {};  // an interrupt leaves
        Ref text = steal(PyObject_Str(value));
        if (!text) return {};
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8) return {};
        encoded = base64_helper::urlsafe_encode({utf8, size_t(size)}, false);
    }
    return steal(PyUnicode_FromStringAndSize(encoded.data(), Py_ssize_t(encoded.size())));
}

// prefix + DELIMITER.join([encode_base64(record.id), encode_base64(record.<name>), record.secret])
inline py::object build_api_key(py::handle self, py::handle record, const Format& format) {
    Ref id = try_attribute(record, "id"_id);
    if (!id) return {};
    Ref id_segment = encode_segment(id.ptr());
    if (!id_segment) return {};
    Ref name = try_attribute(record, format.name_field);
    if (!name) return {};
    Ref name_segment = encode_segment(name.ptr());
    if (!name_segment) return {};
    Ref secret = try_attribute(record, "secret"_id);
    if (!secret) return {};
    Ref prefix = try_attribute(self, format.prefix_name);
    if (!prefix) return {};
    Ref delimiter = try_attribute(self, "DELIMITER"_id);
    if (!delimiter) return {};
    Ref segments = steal(PyList_New(3));
    if (!segments) return {};
    PyList_SET_ITEM(segments.ptr(), 0, id_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 1, name_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 2, secret.release().ptr());
    Ref joined = PyUnicode_CheckExact(delimiter.ptr())
                       ? steal(PyUnicode_Join(delimiter.ptr(), segments.ptr()))
                       : steal(PyObject_CallMethodOneArg(delimiter.ptr(), "join"_id.ptr(), segments.ptr()));
    if (!joined) return {};
    return steal(PyNumber_Add(prefix.ptr(), joined.ptr()));
}

// ---------------------------------------------------------------- parsing

// len(self.<prefix constant>) into `skip`, and self.DELIMITER; null on failure.
inline Ref cut_points(PyObject* self, const Format& format, Py_ssize_t& skip) {
    Ref prefix = try_attribute(self, format.prefix_name);
    if (!prefix) return {};
    skip = PyObject_Size(prefix.ptr());
    if (skip < 0) return {};
    return try_attribute(self, "DELIMITER"_id);
}

// key[skip:].split(delimiter), or null with the format's error and its message
// when there are fewer than three segments.
inline Ref segments_of(PyObject* api_key, Py_ssize_t skip, PyObject* delimiter, const Format& format) {
    Ref segments;
    if (PyUnicode_CheckExact(api_key) && PyUnicode_CheckExact(delimiter)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(api_key);
        Ref rest = steal(PyUnicode_Substring(api_key, std::min(skip, length), length));
        if (!rest) return {};
        segments = steal(PyUnicode_Split(rest.ptr(), delimiter, -1));
    } else {  // key[len(prefix):].split(DELIMITER), for whatever the key is
        Ref start = steal(PyLong_FromSsize_t(skip));
        if (!start) return {};
        Ref slice = steal(PySlice_New(start.ptr(), nullptr, nullptr));
        if (!slice) return {};
        Ref rest = steal(PyObject_GetItem(api_key, slice.ptr()));
        if (!rest) return {};
        segments = steal(PyObject_CallMethodOneArg(rest.ptr(), "split"_id.ptr(), delimiter));
    }
    if (!segments) return {};
    Py_ssize_t count = PyObject_Size(segments.ptr());
    if (count < 0) return {};
    if (count < 3) {
        PyErr_SetObject(format.error.ptr(), format.too_few.ptr());
        return {};
    }
    return segments;
}

// self._segmentize(key)
inline Ref segmentize(PyObject* self, PyObject* api_key, const Format& format) {
    Py_ssize_t skip;
    Ref delimiter = cut_points(self, format, skip);
    return delimiter ? segments_of(api_key, skip, delimiter.ptr(), format) : Ref();
}

inline bool in_urlsafe_alphabet(Py_UCS1 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

enum class Decoded { ok, foreign, failed };

// The bytes of an unpadded URL-safe base64 text. `foreign`: a character outside
// the URL-safe alphabet, which only the library's lenient decoder settles;
// `failed`: the decoder's own error for the one length it refuses, set.
inline Decoded decode_ascii(const Py_UCS1* data, Py_ssize_t length, std::string& out) {
    for (Py_ssize_t i = 0; i < length; ++i)
        if (!in_urlsafe_alphabet(data[i])) return Decoded::foreign;
    if (length % 4 == 1) {  // binascii's own message, written without the interpreter's formatting
        char message[128];
        int size = std::snprintf(message, sizeof message,
                                 "Invalid base64-encoded string: number of data characters (%zd) cannot be 1 more "
                                 "than a multiple of 4",
                                 length);
        Ref text = steal(PyUnicode_FromStringAndSize(message, size));
        if (text) PyErr_SetObject(shared().base64_error.ptr(), text.ptr());
        return Decoded::failed;
    }
    static constexpr auto table = [] {
        std::array<unsigned char, 256> t{};
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    out.resize(size_t(length) / 4 * 3 + 2);
    size_t size = 0;
    unsigned bits = 0;
    int pending = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        bits = (bits << 6 | table[data[i]]) & 0xffffff;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out[size++] = static_cast<char>(bits >> pending & 0xff);
        }
    }
    out.resize(size);
    return Decoded::ok;
}

inline Ref utf8_text(const std::string& bytes) {
    return steal(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict"));
}

// decode_base64(segment), for any value: text outside ASCII is refused as the
// decoder refuses it, and what only the library's decoder settles goes there.
inline Ref decode_segment(PyObject* segment) {
    if (!PyUnicode_CheckExact(segment)) return steal(PyObject_CallOneArg(shared().decode_base64.ptr(), segment));
    if (!PyUnicode_IS_ASCII(segment)) {
        PyErr_SetString(PyExc_ValueError, "string argument should contain only ASCII characters");
        return {};
    }
    std::string bytes;
    switch (decode_ascii(PyUnicode_1BYTE_DATA(segment), PyUnicode_GET_LENGTH(segment), bytes)) {
    case Decoded::ok: return utf8_text(bytes);
    case Decoded::foreign: return steal(PyObject_CallOneArg(shared().decode_base64.ptr(), segment));
    case Decoded::failed: break;
    }
    return {};
}

inline int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// The 32 hexadecimal digits of the canonical forms (8-4-4-4-12 with hyphens, or
// bare), which the standard type reads as the same value; false for any other text.
inline bool canonical_uuid(const unsigned char* data, size_t length, unsigned char (&bytes)[16]) {
    if (length != 36 && length != 32) return false;
    int digits = 0;
    for (size_t i = 0; i < length; ++i) {
        if (length == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (data[i] != '-') return false;
            continue;
        }
        int value = hex_digit(data[i]);
        if (value < 0) return false;
        bytes[digits / 2] = static_cast<unsigned char>(digits % 2 ? bytes[digits / 2] << 4 | value : value);
        ++digits;
    }
    return true;
}

// UUID(int=value): the standard type's own constructor, with the value that
// UUID(hex=...) reads from the digits (its cheapest public form).
inline Ref make_uuid(PyObject* value) { return binding::try_call(shared().uuid_type, binding::kw<"int">(value)); }

inline Ref uuid_of(const unsigned char (&bytes)[16]) {
    Ref value = steal(PyLong_FromUnsignedNativeBytes(bytes, 16, Py_ASNATIVEBYTES_BIG_ENDIAN));
    return value ? make_uuid(value.ptr()) : Ref();
}

// Whether int(text, 16) refuses this ASCII text for certain: it holds a character
// that no form of a base-16 literal has (digits, one "0x", a sign, underscores,
// surrounding white space), or more than one "x".
inline bool surely_not_hex(const Py_UCS1* data, Py_ssize_t length) {
    auto is_x = [](Py_UCS1 c) { return c == 'x' || c == 'X'; };
    return std::count_if(data, data + length, is_x) > 1 || std::any_of(data, data + length, [&](Py_UCS1 c) {
               return hex_digit(c) < 0 && c != '_' && !is_x(c) && c != '+' && c != '-' && c != ' ' &&
                      !(c >= '\t' && c <= '\r');
           });
}

// The last step of UUID(text): 32 digits, read by int(_, 16).
inline Ref parse_uuid_digits(PyObject* hex) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(hex);
    if (length != 32) {
        PyErr_SetString(PyExc_ValueError, "badly formed hexadecimal UUID string");
        return {};
    }
    // int()'s refusal of plain printable text, whose repr is the text in single
    // quotes, is written here rather than by the interpreter's formatting.
    if (PyUnicode_IS_ASCII(hex)) {
        const Py_UCS1* data = PyUnicode_1BYTE_DATA(hex);
        bool plain = std::all_of(data, data + length, [](Py_UCS1 c) { return c >= ' ' && c <= '~' && c != '\'' && c != '\\'; });
        if (plain && surely_not_hex(data, length)) {
            std::string message = "invalid literal for int() with base 16: '";
            message.append(reinterpret_cast<const char*>(data), size_t(length)).push_back('\'');
            Ref text = steal(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
            if (text) PyErr_SetObject(PyExc_ValueError, text.ptr());
            return {};
        }
    }
    Ref value = steal(PyLong_FromUnicodeObject(hex, 16));
    return value ? make_uuid(value.ptr()) : Ref();
}

// UUID(text), as the standard type parses a text: "urn:" and "uuid:" removed,
// braces stripped from both ends, hyphens removed, then 32 digits read by int(_, 16).
inline Ref parse_uuid(PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return steal(PyObject_CallOneArg(shared().uuid_type.ptr(), text));
    unsigned char bytes[16];
    if (PyUnicode_IS_ASCII(text) && canonical_uuid(PyUnicode_1BYTE_DATA(text), size_t(PyUnicode_GET_LENGTH(text)), bytes))
        return uuid_of(bytes);
    if (PyUnicode_IS_ASCII(text)) {  // none of the characters the steps below remove: the text is the digits
        const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        if (std::none_of(data, data + length, [](Py_UCS1 c) { return c == ':' || c == '{' || c == '}' || c == '-'; }))
            return parse_uuid_digits(text);
    }
    py::handle empty = ""_id;
    Ref hex = steal(PyUnicode_Replace(text, "urn:"_id.ptr(), empty.ptr(), -1));
    if (hex) hex = steal(PyUnicode_Replace(hex.ptr(), "uuid:"_id.ptr(), empty.ptr(), -1));
    if (!hex) return {};
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(hex.ptr());
    auto brace = [&](Py_ssize_t i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(hex.ptr(), i);
        return c == '{' || c == '}';
    };
    while (start < end && brace(start)) ++start;
    while (end > start && brace(end - 1)) --end;
    hex = steal(PyUnicode_Substring(hex.ptr(), start, end));
    if (hex) hex = steal(PyUnicode_Replace(hex.ptr(), "-"_id.ptr(), empty.ptr(), -1));
    if (!hex) return {};
    return parse_uuid_digits(hex.ptr());
}

// record_class(id=id, <name field>=name, secret=secret)
inline Ref make_record(const Format& format, PyObject* id, PyObject* name, PyObject* secret) {
    PyObject* values[] = {nullptr, id, name, secret};
    if (format.validate.is_none())
        return steal(PyObject_Vectorcall(format.record.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         format.record_keywords.ptr()));
    Ref data = steal(PyDict_New());
    if (!data) return {};
    for (Py_ssize_t i = 0; i < 3; ++i)
        if (PyDict_SetItem(data.ptr(), PyTuple_GET_ITEM(format.record_keywords.ptr(), i), values[i + 1]) < 0) return {};
    return steal(PyObject_CallOneArg(format.validate.ptr(), data.ptr()));
}

// The common key: ASCII text and a one-character ASCII delimiter. The segments
// are read in place, and a canonical id never becomes text; each step fails as
// the general path below does, and in the same order.
inline Ref parse_ascii(PyObject* api_key, Py_ssize_t skip, Py_UCS1 delimiter, const Format& format) {
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(api_key);
    Py_ssize_t length = PyUnicode_GET_LENGTH(api_key);
    Py_ssize_t cut[3], found = 0;
    for (Py_ssize_t i = std::min(skip, length); i < length && found < 3; ++i)
        if (data[i] == delimiter) cut[found++] = i;
    if (found < 2) {
        PyErr_SetObject(format.error.ptr(), format.too_few.ptr());
        return {};
    }
    if (found == 2) cut[2] = length;
    Py_ssize_t start = std::min(skip, length);
    auto decode = [&](Py_ssize_t from, Py_ssize_t to, std::string& bytes) -> std::pair<Decoded, Ref> {
        Decoded result = decode_ascii(data + from, to - from, bytes);
        if (result != Decoded::foreign) return {result, {}};
        Ref segment = steal(PyUnicode_Substring(api_key, from, to));
        if (!segment) return {Decoded::failed, {}};
        Ref text = steal(PyObject_CallOneArg(shared().decode_base64.ptr(), segment.ptr()));
        return {text ? Decoded::foreign : Decoded::failed, std::move(text)};
    };
    std::string id_bytes, name_bytes;
    auto [id_result, id_text] = decode(start, cut[0], id_bytes);
    if (id_result == Decoded::failed) return {};
    unsigned char uuid[16];
    bool canonical = id_result == Decoded::ok &&
                     canonical_uuid(reinterpret_cast<const unsigned char*>(id_bytes.data()), id_bytes.size(), uuid);
    if (id_result == Decoded::ok && !canonical && !(id_text = utf8_text(id_bytes))) return {};
    auto [name_result, name] = decode(cut[0] + 1, cut[1], name_bytes);
    if (name_result == Decoded::failed) return {};
    if (name_result == Decoded::ok && !(name = utf8_text(name_bytes))) return {};
    Ref secret = steal(PyUnicode_Substring(api_key, cut[1] + 1, cut[2]));
    if (!secret) return {};
    Ref id = canonical ? uuid_of(uuid) : parse_uuid(id_text.ptr());
    if (!id) return {};
    return make_record(format, id.ptr(), name.ptr(), secret.ptr());
}

// The first three segments of a text key whose delimiter is one ASCII character,
// as `split` cuts them (into `id`, `name`, `secret`); false with the format's error
// when there are fewer than three.
inline bool cut_text(PyObject* api_key, Py_ssize_t skip, Py_UCS1 delimiter, const Format& format, Ref (&parts)[3]) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(api_key), from = std::min(skip, length), cut[4] = {from - 1};
    int found = 0;
    while (found < 3) {
        Py_ssize_t at = PyUnicode_FindChar(api_key, delimiter, from, length, 1);
        if (at == -2) return false;
        if (at < 0) break;
        cut[++found] = at;
        from = at + 1;
    }
    if (found < 2) {
        PyErr_SetObject(format.error.ptr(), format.too_few.ptr());
        return false;
    }
    if (found == 2) cut[3] = length;
    for (int i = 0; i < 3; ++i)
        if (!(parts[i] = steal(PyUnicode_Substring(api_key, cut[i] + 1, cut[i + 1])))) return false;
    return true;
}

inline Ref parse(PyObject* self, PyObject* api_key, const Format& format) {
    Py_ssize_t skip;
    Ref delimiter = cut_points(self, format, skip);
    if (!delimiter) return {};
    PyObject* d = delimiter.ptr();
    bool one_ascii = PyUnicode_CheckExact(d) && PyUnicode_IS_ASCII(d) && PyUnicode_GET_LENGTH(d) == 1;
    if (one_ascii && PyUnicode_CheckExact(api_key) && PyUnicode_IS_ASCII(api_key))
        return parse_ascii(api_key, skip, PyUnicode_1BYTE_DATA(d)[0], format);
    Ref id_text, name, secret;
    if (one_ascii && PyUnicode_CheckExact(api_key)) {  // a text key outside ASCII: its segments cut in place
        Ref parts[3];
        if (!cut_text(api_key, skip, PyUnicode_1BYTE_DATA(d)[0], format, parts) ||
            !(id_text = decode_segment(parts[0].ptr())) || !(name = decode_segment(parts[1].ptr())))
            return {};
        secret = std::move(parts[2]);
    } else {  // segments[0], decoded; segments[1], decoded; segments[2]: in this order, for any sequence
        Ref segments = segments_of(api_key, skip, d, format);
        if (!segments) return {};
        Ref id_segment = steal(PySequence_GetItem(segments.ptr(), 0));
        if (!id_segment || !(id_text = decode_segment(id_segment.ptr()))) return {};
        Ref name_segment = steal(PySequence_GetItem(segments.ptr(), 1));
        if (!name_segment || !(name = decode_segment(name_segment.ptr()))) return {};
        if (!(secret = steal(PySequence_GetItem(segments.ptr(), 2)))) return {};
    }
    Ref id = parse_uuid(id_text.ptr());
    if (!id) return {};
    return make_record(format, id.ptr(), name.ptr(), secret.ptr());
}

// The record a key carries, or null with the format's error set: its own error
// as it is when `own_error_passes`, any other Exception (and otherwise its own
// too) as a new one, with that error's text as the message and itself as the cause.
inline py::object to_record(py::handle self, py::handle api_key, const Format& format) {
    Ref record = parse(self.ptr(), api_key.ptr(), format);
    if (record) return record;
    PyObject* invalid = format.error.ptr();
    if ((format.own_error_passes && PyErr_ExceptionMatches(invalid)) || !PyErr_ExceptionMatches(PyExc_Exception))
        return {};
    Ref error = steal(PyErr_GetRaisedException());
    binding::while_handling(error, [&] {  // an error of making the new one leaves, with it as its context
        Ref message = steal(PyObject_Str(error.ptr()));
        Ref raised = message ? steal(PyObject_CallOneArg(invalid, message.ptr())) : Ref();
        if (!raised) return;
        PyException_SetCause(raised.ptr(), Py_NewRef(error.ptr()));
        PyException_SetContext(raised.ptr(), Py_NewRef(error.ptr()));
        PyErr_SetRaisedException(raised.release().ptr());
    });
    return {};
}

}  // namespace detail

// The steps of a format, to bind as its helper's methods.

// What the steps use, resolved (for the helper's module to call while it loads).
template <const KeySpec& spec>
void resolve() {
    detail::format<spec>();
}

template <const KeySpec& spec>
py::object generate_secret(py::handle self) {
    return detail::generate_secret(self, detail::format<spec>());
}

template <const KeySpec& spec>
py::object build_api_key(py::handle self, py::handle record) {
    return detail::build_api_key(self, record, detail::format<spec>());
}

template <const KeySpec& spec>
py::object to_record(py::handle self, py::handle api_key) {
    return detail::to_record(self, api_key, detail::format<spec>());
}

template <const KeySpec& spec>
py::object segmentize(py::handle self, py::handle api_key) {
    return detail::segmentize(self.ptr(), api_key.ptr(), detail::format<spec>());
}

}  // namespace vexa_core::authentication::common::key_format
