// vexa_core.services.config: typed, read-only access to the process environment.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::services::config {

using namespace binding;

namespace {

// os.environ[key], or a null object when the variable is not set. Read at every
// call, through the module's `os`, so that changes to the environment are seen.
py::object lookup(const Scope& scope, py::handle key) {
    py::object environ = scope.global("os"_id).attr("environ"_id);
    PyObject* value = PyObject_GetItem(environ.ptr(), key.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

// `convert(text)`, or `default_` when the conversion raises ValueError.
py::object convert_or(PyObject* (*convert)(PyObject*), py::handle text, py::handle default_) {
    PyObject* value = convert(text.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(default_);
}

bool is_one_of(py::handle text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0) return true;
    return false;
}

py::object get_string(Scope scope, py::handle key, py::handle default_) {
    py::object value = lookup(scope, key);
    return value ? value : py::reinterpret_borrow<py::object>(default_);
}

py::object get_int(Scope scope, py::handle key, py::handle default_) {
    py::object value = lookup(scope, key);
    return value ? convert_or(PyNumber_Long, value, default_) : py::reinterpret_borrow<py::object>(default_);
}

py::object get_float(Scope scope, py::handle key, py::handle default_) {
    py::object value = lookup(scope, key);
    return value ? convert_or(PyNumber_Float, value, default_) : py::reinterpret_borrow<py::object>(default_);
}

py::object get_bool(Scope scope, py::handle key, py::handle default_) {
    py::object value = lookup(scope, key);
    if (!value) return py::reinterpret_borrow<py::object>(default_);
    py::object lowered = value.attr("lower")();
    if (PyUnicode_Check(lowered.ptr())) {
        if (is_one_of(lowered, {"true", "yes", "1", "on"})) return py::bool_(true);
        if (is_one_of(lowered, {"false", "no", "0", "off"})) return py::bool_(false);
    }
    return py::reinterpret_borrow<py::object>(default_);
}

py::object get_list(Scope scope, py::handle key, py::handle separator, py::handle default_) {
    py::object value = lookup(scope, key);
    if (!value) return py::reinterpret_borrow<py::object>(default_);
    py::list items;
    for (py::handle piece : value.attr("split")(separator)) items.append(piece.attr("strip")());
    return items;
}

py::object require(Scope scope, py::handle key) {
    py::object value = lookup(scope, key);
    if (!value) raise(PyExc_ValueError, "Required environment variable " + text(key) + " is not set");
    return value;
}

py::object require_as(Scope scope, py::handle key, py::handle type_) {
    py::object config_service = scope.global("ConfigService");
    py::object value = config_service.attr("require")(key);
    try {
        if (type_.equal(py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)))) {
            py::object flag = config_service.attr("get_bool")(key);
            if (flag.is_none()) {
                PyErr_SetNone(PyExc_ValueError);
                throw py::error_already_set();
            }
            return flag;
        }
        return type_(value);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        raise_from(error, PyExc_ValueError,
                   "Environment variable " + text(key) + " cannot be converted to " + text(type_.attr("__name__")));
    }
}

constexpr const char* get_string_doc = R"(Get environment variable as string.

Args:
    key: Name of the environment variable.
    default: Value returned when the variable is not set.

Returns:
    The value of the variable (the empty string included), else ``default``.
)";

constexpr const char* get_int_doc = R"(Get environment variable as integer.

Args:
    key: Name of the environment variable.
    default: Value returned when the variable is not set or is not an integer.

Returns:
    The value converted with ``int``, else ``default``.
)";

constexpr const char* get_float_doc = R"(Get environment variable as float.

Args:
    key: Name of the environment variable.
    default: Value returned when the variable is not set or is not a number.

Returns:
    The value converted with ``float``, else ``default``.
)";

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
    ValueError: If the variable is not set or cannot be converted.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Configuration service for accessing environment variables.");
    m.import("os");
    m.from_import("typing", {"Optional", "Type", "TypeVar", "cast"});
    m.set("U", typevar("U"));
    const Ann U = Ann::object("vexa_core.services.config", "U");
    const Ann optional_str = ann::Optional(ann::str);

    m.cls("ConfigService")
        .doc("Service for accessing environment variables with type conversion.")
        .staticmethod("get_string", {arg("key", ann::str), arg("default", optional_str, py::none())}, optional_str,
                      body(get_string), get_string_doc)
        .staticmethod("get_int", {arg("key", ann::str), arg("default", ann::Optional(ann::int_), py::none())},
                      ann::Optional(ann::int_), body(get_int), get_int_doc)
        .staticmethod("get_float", {arg("key", ann::str), arg("default", ann::Optional(ann::float_), py::none())},
                      ann::Optional(ann::float_), body(get_float), get_float_doc)
        .staticmethod("get_bool", {arg("key", ann::str), arg("default", ann::Optional(ann::bool_), py::none())},
                      ann::Optional(ann::bool_), body(get_bool), get_bool_doc)
        .staticmethod("get_list",
                      {arg("key", ann::str), arg("separator", ann::str, py::str(",")),
                       arg("default", ann::Optional(ann::list(ann::str)), py::none())},
                      ann::Optional(ann::list(ann::str)), body(get_list), get_list_doc)
        .staticmethod("require", {arg("key", ann::str)}, ann::str, body(require), require_doc)
        .staticmethod("require_as", {arg("key", ann::str), arg("type_", ann::Type(U))}, U, body(require_as),
                      require_as_doc)
        .build();
}

}  // namespace vexa_core::services::config
