// vexa_core.services.config: typed, read-only access to the process environment.
//
// The variables are read at every call through the module's `os`, so that a host
// that changes `os.environ` (or replaces it) is honoured. The environment that
// `os` makes is read directly from its table of encoded names and values, as its
// own `__getitem__` reads it. Expected failures (a missing variable, a value that
// does not convert) are set as Python errors and returned as a null result.
//
// A replaced environment, a key or a value of a `str` subclass, and the converter
// of `require_as` can run Python code, which may change anything: every object in
// use is held by a strong reference across such calls, and nothing read before
// them (a size, a borrowed item) is trusted after them.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

#include <string>

namespace vexa_core::services::config {

using namespace binding;

namespace {

// `os._Environ` and the encoding of its names and values, looked up once.
struct Environ {
    py::object type;
    std::string encoding;
};

const Environ& environ_kind() {
    return resolve_once<Environ>([] {
        return Environ{py::module_::import("os").attr("_Environ"),
                       py::module_::import("sys").attr("getfilesystemencoding")().cast<std::string>()};
    });
}

// `os.environ[key]` into `value`: 1 when set, 0 when not, -1 with an error set.
int lookup(const Scope& scope, py::handle key, py::object& value) {
    py::object os = scope.try_global("os"_id);
    py::object environ = os ? try_attribute(os, "environ"_id) : os;
    if (!environ) return -1;
    const Environ& kind = environ_kind();
    if (Py_TYPE(environ.ptr()) == reinterpret_cast<PyTypeObject*>(kind.type.ptr()) && PyUnicode_CheckExact(key.ptr())) {
        py::object data = try_attribute(environ, "_data"_id);
        if (!data) return -1;
        if (PyDict_CheckExact(data.ptr())) {
            // Names and values are bytes in the file system's encoding, with
            // undecodable bytes as lone surrogates (os's own encode and decode).
            py::object name = steal(
                PyUnicode_AsEncodedString(key.ptr(), kind.encoding.c_str(), "surrogateescape"));
            if (!name) return -1;
            PyObject* raw = nullptr;
            int found = PyDict_GetItemRef(data.ptr(), name.ptr(), &raw);
            if (found <= 0) return found;
            py::object bytes = steal(raw);
            if (PyBytes_CheckExact(raw)) {
                value = steal(PyUnicode_Decode(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw),
                                                                           kind.encoding.c_str(), "surrogateescape"));
                return value ? 1 : -1;
            }
        }
    }
    PyObject* found = PyObject_GetItem(environ.ptr(), key.ptr());
    if (found) {
        value = steal(found);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
}

// `convert(text)`, or `default_` when the conversion raises ValueError.
py::object convert_or(PyObject* (*convert)(PyObject*), py::handle text, py::handle default_) {
    PyObject* value = convert(text.ptr());
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return {};
    PyErr_Clear();
    return hold(default_);
}

// `text in words`, for words of ASCII lower-case letters and digits; `text` is
// lower-cased first, as `text.lower()` would do it.
int lower_is_one_of(py::handle text, std::initializer_list<std::string_view> words) {
    PyObject* object = text.ptr();
    if (PyUnicode_CheckExact(object) && PyUnicode_IS_ASCII(object)) {
        std::string_view ascii(static_cast<const char*>(PyUnicode_DATA(object)), size_t(PyUnicode_GET_LENGTH(object)));
        for (std::string_view word : words) {
            if (word.size() != ascii.size()) continue;
            bool equal = true;
            for (size_t i = 0; equal && i < word.size(); ++i) {
                char c = ascii[i];
                equal = (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == word[i];
            }
            if (equal) return 1;
        }
        return 0;
    }
    // Other text: the host lowers it (a few non-ASCII letters lower to ASCII ones).
    PyObject* lowered = PyObject_CallMethodNoArgs(object, "lower"_id.ptr());
    if (!lowered) return -1;
    py::object held = steal(lowered);
    if (!PyUnicode_Check(lowered)) return 0;
    for (std::string_view word : words)
        if (PyUnicode_CompareWithASCIIString(lowered, std::string(word).c_str()) == 0) return 1;
    return 0;
}

// `text.strip()`; exact text is stripped here, with the same notion of whitespace.
PyObject* strip(PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return PyObject_CallMethodNoArgs(text, "strip"_id.ptr());
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    if (begin == 0 && end == PyUnicode_GET_LENGTH(text)) return Py_NewRef(text);
    return PyUnicode_Substring(text, begin, end);
}

py::object get_string(Scope scope, py::handle key, py::handle default_) {
    py::object value;
    int found = lookup(scope, key, value);
    return found > 0 ? value : found == 0 ? hold(default_) : py::object();
}

// `get_int` and `get_float`: the value converted by `Convert`, else `default_`.
template <PyObject* (*Convert)(PyObject*)>
py::object get_converted(Scope scope, py::handle key, py::handle default_) {
    py::object value;
    int found = lookup(scope, key, value);
    return found > 0 ? convert_or(Convert, value, default_) : found == 0 ? hold(default_) : py::object();
}

py::object get_bool(Scope scope, py::handle key, py::handle default_) {
    py::object value;
    int found = lookup(scope, key, value);
    if (found <= 0) return found == 0 ? hold(default_) : py::object();
    int truth = lower_is_one_of(value, {"true", "yes", "1", "on"});
    if (truth) return truth > 0 ? hold(Py_True) : py::object();
    int falsity = lower_is_one_of(value, {"false", "no", "0", "off"});
    if (falsity) return falsity > 0 ? hold(Py_False) : py::object();
    return hold(default_);
}

py::object get_list(Scope scope, py::handle key, py::handle separator, py::handle default_) {
    py::object value;
    int found = lookup(scope, key, value);
    if (found <= 0) return found == 0 ? hold(default_) : py::object();
    bool plain = PyUnicode_CheckExact(value.ptr()) && (separator.is_none() || PyUnicode_CheckExact(separator.ptr()));
    PyObject* pieces = plain ? PyUnicode_Split(value.ptr(), separator.is_none() ? nullptr : separator.ptr(), -1)
                             : PyObject_CallMethodOneArg(value.ptr(), "split"_id.ptr(), separator.ptr());
    if (!pieces) return {};
    py::object split = steal(pieces);
    if (plain) {
        // A new list of exact text that nothing else sees: stripped in place.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces); ++i) {
            PyObject* stripped = strip(PyList_GET_ITEM(pieces, i));
            if (!stripped) return {};
            PyList_SetItem(pieces, i, stripped);
        }
        return split;
    }
    py::list items;
    PyObject* iterator = PyObject_GetIter(pieces);
    if (!iterator) return {};
    py::object held = steal(iterator);
    while (PyObject* piece = PyIter_Next(iterator)) {
        PyObject* stripped = strip(piece);
        Py_DECREF(piece);
        if (!stripped) return {};
        int failed = PyList_Append(items.ptr(), stripped);
        Py_DECREF(stripped);
        if (failed < 0) return {};
    }
    return PyErr_Occurred() ? py::object() : py::object(std::move(items));
}

py::object require(Scope scope, py::handle key) {
    py::object value;
    int found = lookup(scope, key, value);
    if (found > 0) return value;
    // A name that the environment cannot encode (a lone surrogate outside the
    // range of undecodable bytes) cannot be set: it is reported as unset, shown
    // with backslash escapes where it cannot be encoded.
    bool unencodable = found < 0 && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
    if (found < 0 && !unencodable) return {};
    if (unencodable) PyErr_Clear();
    // The key as an f-string shows it (any text, lone surrogates included).
    py::object shown = steal(PyObject_Format(key.ptr(), nullptr));
    if (shown && unencodable) {
        py::object bytes = steal(
            PyUnicode_AsEncodedString(shown.ptr(), "utf-8", "backslashreplace"));
        shown = bytes ? steal(PyUnicode_FromEncodedObject(bytes.ptr(), "utf-8", nullptr))
                      : py::object();
    }
    if (shown) PyErr_Format(PyExc_ValueError, "Required environment variable %U is not set", shown.ptr());
    return {};
}

// `raise ValueError(f"Environment variable {key} cannot be converted to {name}") from e`,
// `e` being the ValueError set now; the name is the converter's `__name__`, or its
// `repr` for a converter without one (a `functools.partial`, say).
void conversion_error(py::handle key, py::handle type_) {
    PyObject* cause = PyErr_GetRaisedException();
    PyObject* name = nullptr;
    PyObject* error = nullptr;
    if (PyObject_GetOptionalAttr(type_.ptr(), "__name__"_id.ptr(), &name) >= 0) {
        if (!name) name = PyObject_Repr(type_.ptr());
        py::object shown = steal(PyObject_Format(key.ptr(), nullptr));
        py::object named = steal(name ? PyObject_Format(name, nullptr) : nullptr);
        if (shown && named) {
            PyObject* message = PyUnicode_FromFormat("Environment variable %U cannot be converted to %U", shown.ptr(),
                                                     named.ptr());
            if (message) {
                error = PyObject_CallOneArg(PyExc_ValueError, message);
                Py_DECREF(message);
            }
        }
        Py_XDECREF(name);
    }
    if (error) {
        PyException_SetCause(error, Py_NewRef(cause));  // also suppresses the context, as `from` does
    } else {
        error = PyErr_GetRaisedException();  // the failure to build the message
    }
    PyException_SetContext(error, cause);
    PyErr_SetRaisedException(error);
}

// Honours a host's replacement of `ConfigService.require` and `get_bool`, as the
// plain Python `ConfigService.require(key)` would.
py::object call_service(const Scope& scope, py::handle name, py::handle key) {
    py::object service = scope.try_global("ConfigService"_id);
    py::object method = service ? try_attribute(service, name) : service;
    if (!method) return {};
    return steal(PyObject_CallOneArg(method.ptr(), key.ptr()));
}

py::object require_as(Scope scope, py::handle key, py::handle type_) {
    py::object value = call_service(scope, "require"_id, key);
    if (!value) return {};
    int is_bool = PyObject_RichCompareBool(type_.ptr(), reinterpret_cast<PyObject*>(&PyBool_Type), Py_EQ);
    if (is_bool < 0) return {};
    py::object result;
    if (is_bool) {
        result = call_service(scope, "get_bool"_id, key);
        if (result && result.is_none()) {
            PyErr_SetNone(PyExc_ValueError);
            result = {};
        }
    } else {
        result = steal(PyObject_CallOneArg(type_.ptr(), value.ptr()));
    }
    if (!result && PyErr_ExceptionMatches(PyExc_ValueError)) conversion_error(key, type_);
    return result;
}

constexpr const char* get_string_doc = R"(Get environment variable as string.

Args:
    key: Name of the environment variable.
    default: Value returned when the variable is not set.

Returns:
    The value of the variable (the empty string included), else ``default``.
)";

// The docstring of a getter that converts the value with `converter`, read as
// `noun` (the reading refused for a value that is not `a_value`).
std::string converted_doc(const char* noun, const char* a_value, const char* converter) {
    return std::string("Get environment variable as ") + noun +
           ".\n\nArgs:\n    key: Name of the environment variable.\n    default: Value returned when the variable is "
           "not set or is not " +
           a_value + ".\n\nReturns:\n    The value converted with ``" + converter + "``, else ``default``.\n";
}

constexpr const char* get_bool_doc = R"(Get environment variable as boolean.

"true", "yes", "1" and "on" are true, "false", "no", "0" and "off" are false,
in any letter case; surrounding blanks are not stripped.

Args:
    key: Name of the environment variable.
    default: Value returned when the variable is not set or is none of these words.

Returns:
    True, False, or ``default``.
)";

constexpr const char* get_list_doc = R"(Get environment variable as list of strings.

Args:
    key: Name of the environment variable.
    separator: Text between the items; None splits at runs of whitespace.
    default: Value returned when the variable is not set.

Returns:
    The items, each stripped of surrounding whitespace (empty items are kept), else ``default``.
)";

constexpr const char* require_doc = R"(Get required environment variable.

Args:
    key: Name of the environment variable.

Returns:
    The value of the variable.

Raises:
    ValueError: If the variable is not set.
)";

constexpr const char* require_as_doc = R"(Get required environment variable with type conversion.

Args:
    key: Name of the environment variable.
    type_: Type to convert the value to; ``bool`` reads the words of ``get_bool``.

Returns:
    The converted value.

Raises:
    ValueError: If the variable is not set or cannot be converted (the message
        names the converter by its ``__name__``, or by its ``repr`` when it has none).
)";

}  // namespace

void exec(Module& m) {
    m.doc("Configuration service for accessing environment variables.");
    m.import("os");
    m.from_import("typing", {"Optional", "Type", "TypeVar", "cast"});
    m.set("U", typevar("U"));
    const Ann U = Ann::object("vexa_core.services.config", "U");

    Class cls = m.cls("ConfigService");
    cls.doc("Service for accessing environment variables with type conversion.");
    // The typed getters: `name(key: str, default: Optional[T] = None) -> Optional[T]`.
    struct Getter {
        const char* name;
        Ann type;
        Body body;
        std::string doc;
    };
    for (const Getter& getter : {Getter{"get_string", ann::str, body(get_string), get_string_doc},
                                 Getter{"get_int", ann::int_, body(get_converted<PyNumber_Long>),
                                        converted_doc("integer", "an integer", "int")},
                                 Getter{"get_float", ann::float_, body(get_converted<PyNumber_Float>),
                                        converted_doc("float", "a number", "float")},
                                 Getter{"get_bool", ann::bool_, body(get_bool), get_bool_doc}})
        cls.staticmethod(getter.name, {arg("key", ann::str), arg("default", ann::Optional(getter.type), py::none())},
                         ann::Optional(getter.type), getter.body, getter.doc.c_str());
    cls.staticmethod("get_list",
                      {arg("key", ann::str), arg("separator", ann::str, py::str(",")),
                       arg("default", ann::Optional(ann::list(ann::str)), py::none())},
                      ann::Optional(ann::list(ann::str)), body(get_list), get_list_doc)
        .staticmethod("require", {arg("key", ann::str)}, ann::str, body(require), require_doc)
        .staticmethod("require_as", {arg("key", ann::str), arg("type_", ann::Type(U))}, U, body(require_as),
                      require_as_doc)
        .build();
}

}  // namespace vexa_core::services::config
