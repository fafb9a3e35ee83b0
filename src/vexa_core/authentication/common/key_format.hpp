// The one shape of the library's keys: client API keys and user keys.
//
// A key is a fixed prefix, then the unpadded URL-safe base64 of the id's text,
// ".", the same of a name (the client's name, the user's identifier), ".", and
// the secret as stored. Parsing skips as many characters as the prefix has,
// without comparing them, and needs at least three segments. Building and
// parsing are native; where a step would behave differently from the library's
// own Python-level steps (an exotic key type, a segment outside the URL-safe
// alphabet), it takes those steps as they are, so results, errors and causes
// are the same either way. Failures are set as Python errors and returned as
// null results.
//
// A helper class declares its format once: the names of its class constants,
// the name field of its record, the record class and the error it raises.
#pragma once

#include "vexa_core/authentication/common/base64_helper.hpp"
#include "vexa_core/binding/python.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace vexa_core::authentication::common::key_format {

namespace py = pybind11;

struct KeyFormat {
    py::object prefix_name;      // the class constant holding the prefix ("API_KEY_PREFIX")
    py::object length_name;      // the class constant holding the secret's byte count ("API_KEY_LENGTH")
    py::object name_field;       // the record's name field ("name")
    py::object record;           // the parsed record's class (ClientBasic)
    py::object record_keywords;  // ("id", <name field>, "secret")
    py::object error;            // what a bad key raises (InvalidClientException)
    py::object too_few;          // its message for fewer than three segments ("Invalid API Key.")
    bool own_error_passes;       // whether that error leaves parsing unchanged, or is wrapped like any other
};

namespace detail {

// What the key steps of every format use, resolved on first use.
struct Shared {
    py::object decode_base64;  // the library's decode_base64, for segments it decodes itself
    py::object base64_error;   // binascii.Error
    py::object uuid_type;      // uuid.UUID
    py::object safe_unknown;   // uuid.SafeUUID.unknown
    py::object token_urlsafe;  // secrets.token_urlsafe
};

inline const Shared& shared() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Shared> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ uuid = py::module_::import("uuid");
            return Shared{py::module_::import("vexa_core.authentication.common.base64_helper").attr("decode_base64"),
                          py::module_::import("binascii").attr("Error"), uuid.attr("UUID"),
                          uuid.attr("SafeUUID").attr("unknown"), py::module_::import("secrets").attr("token_urlsafe")};
        })
        .get_stored();
}

using Owned = py::object;  // a strong reference; null with the Python error set on failure

inline Owned steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }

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
inline Owned encode_segment(PyObject* value) {
    using namespace binding;
    std::string encoded;
    char id[36];
    Owned int_value;
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(shared().uuid_type.ptr()) &&
        (int_value = steal(PyObject_GetAttr(value, "int"_id.ptr()))) && PyLong_CheckExact(int_value.ptr()) &&
        uuid_text(int_value.ptr(), id)) {
        encoded = base64_helper::urlsafe_encode({id, sizeof id}, false);
    } else {
        PyErr_Clear();
        Owned text = steal(PyObject_Str(value));
        if (!text) return {};
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8) return {};
        encoded = base64_helper::urlsafe_encode({utf8, size_t(size)}, false);
    }
    return steal(PyUnicode_FromStringAndSize(encoded.data(), Py_ssize_t(encoded.size())));
}

inline bool in_urlsafe_alphabet(Py_UCS1 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// decode_base64(segment). A segment made only of the URL-safe alphabet is decoded
// here, with the decoder's own error for the one length it refuses; any other
// value goes to the library's decode_base64.
inline Owned decode_segment(PyObject* segment) {
    if (!PyUnicode_CheckExact(segment) || !PyUnicode_IS_ASCII(segment))
        return steal(PyObject_CallOneArg(shared().decode_base64.ptr(), segment));
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(segment);
    Py_ssize_t length = PyUnicode_GET_LENGTH(segment);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (!in_urlsafe_alphabet(data[i])) return steal(PyObject_CallOneArg(shared().decode_base64.ptr(), segment));
    if (length % 4 == 1) {
        PyErr_Format(shared().base64_error.ptr(),
                     "Invalid base64-encoded string: number of data characters (%zd) cannot be 1 more than a "
                     "multiple of 4",
                     length);
        return {};
    }
    static constexpr auto table = [] {
        std::array<unsigned char, 256> t{};
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::string bytes;
    bytes.reserve(size_t(length) / 4 * 3 + 2);
    unsigned bits = 0;
    int pending = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        bits = bits << 6 | table[data[i]];
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes += static_cast<char>(bits >> pending & 0xff);
        }
    }
    return steal(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict"));
}

// UUID(text), as the standard type parses a text: "urn:" and "uuid:" removed,
// braces stripped from both ends, hyphens removed, then 32 digits read by int(_, 16).
inline Owned parse_uuid(PyObject* text) {
    using namespace binding;
    const Shared& n = shared();
    if (!PyUnicode_CheckExact(text)) return steal(PyObject_CallOneArg(n.uuid_type.ptr(), text));
    Owned empty = steal(PyUnicode_FromStringAndSize("", 0));
    Owned urn = steal(PyUnicode_FromString("urn:")), uuid = steal(PyUnicode_FromString("uuid:"));
    Owned hyphen = steal(PyUnicode_FromString("-"));
    if (!empty || !urn || !uuid || !hyphen) return {};
    Owned hex = steal(PyUnicode_Replace(text, urn.ptr(), empty.ptr(), -1));
    if (hex) hex = steal(PyUnicode_Replace(hex.ptr(), uuid.ptr(), empty.ptr(), -1));
    if (!hex) return {};
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(hex.ptr());
    auto brace = [&](Py_ssize_t i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(hex.ptr(), i);
        return c == '{' || c == '}';
    };
    while (start < end && brace(start)) ++start;
    while (end > start && brace(end - 1)) --end;
    hex = steal(PyUnicode_Substring(hex.ptr(), start, end));
    if (hex) hex = steal(PyUnicode_Replace(hex.ptr(), hyphen.ptr(), empty.ptr(), -1));
    if (!hex) return {};
    if (PyUnicode_GET_LENGTH(hex.ptr()) != 32) {
        PyErr_SetString(PyExc_ValueError, "badly formed hexadecimal UUID string");
        return {};
    }
    Owned value = steal(PyLong_FromUnicodeObject(hex.ptr(), 16));
    if (!value) return {};
    // What UUID(hex=...) then does: object.__setattr__ of `int` and `is_safe`.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(n.uuid_type.ptr());
    Owned result = steal(type->tp_alloc(type, 0));
    if (!result) return {};
    if (PyObject_GenericSetAttr(result.ptr(), "int"_id.ptr(), value.ptr()) < 0 ||
        PyObject_GenericSetAttr(result.ptr(), "is_safe"_id.ptr(), n.safe_unknown.ptr()) < 0)
        return {};
    return result;
}

}  // namespace detail

// secrets.token_urlsafe(self.<length constant>)
inline py::object generate_secret(py::handle self, const KeyFormat& format) {
    using detail::steal;
    detail::Owned length = steal(PyObject_GetAttr(self.ptr(), format.length_name.ptr()));
    if (!length) return {};
    long bytes = PyLong_CheckExact(length.ptr()) ? PyLong_AsLong(length.ptr()) : -1;
    if (bytes < 0 || bytes > 1024) {  // anything but a plain count: as secrets does it
        PyErr_Clear();
        return steal(PyObject_CallOneArg(detail::shared().token_urlsafe.ptr(), length.ptr()));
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

// prefix + DELIMITER.join([encode_base64(record.id), encode_base64(record.<name>), record.secret])
inline py::object build_api_key(py::handle self, py::handle record, const KeyFormat& format) {
    using namespace binding;
    using detail::Owned, detail::steal;
    Owned id = steal(PyObject_GetAttr(record.ptr(), "id"_id.ptr()));
    if (!id) return {};
    Owned id_segment = detail::encode_segment(id.ptr());
    if (!id_segment) return {};
    Owned name = steal(PyObject_GetAttr(record.ptr(), format.name_field.ptr()));
    if (!name) return {};
    Owned name_segment = detail::encode_segment(name.ptr());
    if (!name_segment) return {};
    Owned secret = steal(PyObject_GetAttr(record.ptr(), "secret"_id.ptr()));
    if (!secret) return {};
    Owned prefix = steal(PyObject_GetAttr(self.ptr(), format.prefix_name.ptr()));
    if (!prefix) return {};
    Owned delimiter = steal(PyObject_GetAttr(self.ptr(), "DELIMITER"_id.ptr()));
    if (!delimiter) return {};
    Owned segments = steal(PyList_New(3));
    if (!segments) return {};
    PyList_SET_ITEM(segments.ptr(), 0, id_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 1, name_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 2, secret.release().ptr());
    Owned joined = PyUnicode_CheckExact(delimiter.ptr())
                       ? steal(PyUnicode_Join(delimiter.ptr(), segments.ptr()))
                       : steal(PyObject_CallMethodOneArg(delimiter.ptr(), "join"_id.ptr(), segments.ptr()));
    if (!joined) return {};
    return steal(PyNumber_Add(prefix.ptr(), joined.ptr()));
}

// self._segmentize(key): the segments after the prefix's length, or null with the
// format's error and its message for fewer than three.
inline py::object segmentize(py::handle self, py::handle key, const KeyFormat& format) {
    using namespace binding;
    using detail::Owned, detail::steal;
    PyObject* api_key = key.ptr();
    Owned prefix = steal(PyObject_GetAttr(self.ptr(), format.prefix_name.ptr()));
    if (!prefix) return {};
    Py_ssize_t skip = PyObject_Size(prefix.ptr());
    if (skip < 0) return {};
    Owned delimiter = steal(PyObject_GetAttr(self.ptr(), "DELIMITER"_id.ptr()));
    if (!delimiter) return {};
    Owned segments;
    if (PyUnicode_CheckExact(api_key) && PyUnicode_CheckExact(delimiter.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(api_key);
        Owned rest = steal(PyUnicode_Substring(api_key, std::min(skip, length), length));
        if (!rest) return {};
        segments = steal(PyUnicode_Split(rest.ptr(), delimiter.ptr(), -1));
    } else {  // key[len(prefix):].split(DELIMITER), for whatever the key is
        Owned start = steal(PyLong_FromSsize_t(skip));
        if (!start) return {};
        Owned slice = steal(PySlice_New(start.ptr(), nullptr, nullptr));
        if (!slice) return {};
        Owned rest = steal(PyObject_GetItem(api_key, slice.ptr()));
        if (!rest) return {};
        segments = steal(PyObject_CallMethodOneArg(rest.ptr(), "split"_id.ptr(), delimiter.ptr()));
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

// The record a key carries, or null with the format's error set: its own error
// as it is when `own_error_passes`, any other Exception (and otherwise its own
// too) as a new one with that error's text as the message and the error as the cause.
inline py::object to_record(py::handle self, py::handle key, const KeyFormat& format) {
    using detail::Owned, detail::steal;
    Owned record = [&]() -> Owned {
        Owned segments = segmentize(self, key, format);
        if (!segments) return {};
        Owned id_segment = steal(PySequence_GetItem(segments.ptr(), 0));
        if (!id_segment) return {};
        Owned id_text = detail::decode_segment(id_segment.ptr());
        if (!id_text) return {};
        Owned name_segment = steal(PySequence_GetItem(segments.ptr(), 1));
        if (!name_segment) return {};
        Owned name = detail::decode_segment(name_segment.ptr());
        if (!name) return {};
        Owned secret = steal(PySequence_GetItem(segments.ptr(), 2));
        if (!secret) return {};
        Owned id = detail::parse_uuid(id_text.ptr());
        if (!id) return {};
        PyObject* values[] = {nullptr, id.ptr(), name.ptr(), secret.ptr()};
        return steal(PyObject_Vectorcall(format.record.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         format.record_keywords.ptr()));
    }();
    if (record) return record;
    PyObject* error = format.error.ptr();
    if ((format.own_error_passes && PyErr_ExceptionMatches(error)) || !PyErr_ExceptionMatches(PyExc_Exception)) return {};
    Owned caught = steal(PyErr_GetRaisedException());
    Owned message = steal(PyObject_Str(caught.ptr()));
    Owned raised = message ? steal(PyObject_CallOneArg(error, message.ptr())) : Owned();
    if (!raised) {
        Owned failure = steal(PyErr_GetRaisedException());
        PyException_SetContext(failure.ptr(), caught.release().ptr());
        PyErr_SetRaisedException(failure.release().ptr());
        return {};
    }
    PyException_SetCause(raised.ptr(), Py_NewRef(caught.ptr()));
    PyException_SetContext(raised.ptr(), caught.release().ptr());
    PyErr_SetRaisedException(raised.release().ptr());
    return {};
}

}  // namespace vexa_core::authentication::common::key_format
