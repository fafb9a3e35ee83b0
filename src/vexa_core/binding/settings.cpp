/*
 * Reads settings from the module's `os.environ` and builds the parts that process-wide settings
 * classes share. An `Environment` is made for each `__init__` call: it looks variables up and
 * converts them to int or bool, and it chooses between an argument, a variable and a fallback. A
 * class is set up with `settings_state` and then `settings_new`, and its `__init__` opens with
 * `settings_initialized`, which ends the call early once the class flag is true.
 */
#include "vexa_core/binding/settings.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::binding {

namespace {

// Python's `int(value)`: when conversion fails, the Python error already set is raised.
py::object to_int(py::handle value) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (!number) throw py::error_already_set();
    return steal(number);
}

// The closure is the flag name that `settings_new` stores; the keyword arguments to `__new__` are
// ignored.
py::object new_settings(Scope scope, py::handle cls, py::handle) {
    return single_instance(scope.owner(), cls, PyUnicode_AsUTF8(scope.closure().ptr()));
}

}  // namespace

// Looks up `environ` once, at construction, on the `os` global of the module that owns the scope.
Environment::Environment(const Scope& scope) : environ_(scope.global("os"_id).attr("environ"_id)) {}

py::object Environment::get(py::handle name) const { return dict_get(environ_, name); }

py::object Environment::get_int(py::handle name) const {
    py::object value = get(name);
    return value.is_none() ? value : to_int(value);
}

bool Environment::flag(py::handle name) const {
    py::object value = get(name);
    // An unset variable (None) and the empty string both return false here.
    if (!truthy(value)) return false;
    // Only exact ASCII str objects take this path; subclasses and non-ASCII text use the Python
    // methods below. For example, "  Off\n" trims to "Off", lowers to "off" and gives false; "  "
    // trims to empty, which is also false.
    if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr())) {
        // `value.strip().lower()` of ASCII text, read in place.
        const char* chars = static_cast<const char*>(PyUnicode_DATA(value.ptr()));
        Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(value.ptr());
        while (begin < end && Py_UNICODE_ISSPACE(Py_UCS4(chars[begin]))) ++begin;
        while (end > begin && Py_UNICODE_ISSPACE(Py_UCS4(chars[end - 1]))) --end;
        std::string word(chars + begin, chars + end);
        for (char& c : word) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return word != "false" && word != "0" && word != "no" && word != "off" && !word.empty();
    }
    py::object word = call_method(call_method(value, "strip"_id), "lower"_id);
    for (const char* off : {"false", "0", "no", "off", ""})
        if (PyUnicode_CompareWithASCIIString(word.ptr(), off) == 0) return false;
    return true;
}

py::object Environment::setting(py::handle argument, py::handle name, py::handle fallback) const {
    return or_else(argument, [&] {
        // Without a fallback, the variable's value is returned even when it is empty.
        if (!fallback) return get(name);
        return or_else(get(name), [&] { return hold(fallback); });
    });
}

py::object Environment::int_setting(py::handle argument, py::handle name, py::handle fallback) const {
    // The argument is returned unconverted; only the variable or the fallback goes through `int`,
    // so an unset variable with fallback 0 gives 0.
    return or_else(argument, [&] { return to_int(or_else(get(name), [&] { return hold(fallback); })); });
}

bool settings_initialized(const Scope& scope, py::handle self, const char* flag) {
    if (truthy(self.attr(flag))) return true;
    call_super(scope.owner(), self, "__init__"_id);
    return false;
}

Class& settings_state(Class& cls, const char* flag) {
    return cls.class_attribute(flag, py::bool_(false)).class_attribute("_instance", py::none());
}

Class& settings_new(Class& cls, const char* flag) {
    return cls.decorated("__new__", {hold(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))},
                         {arg("cls"), star_kwargs()}, Ann::forward(cls.name()), body(new_settings),
                         "Return the one settings object of the process.", py::str(flag));
}

std::string settings_init_doc(const char* sections) {
    return std::string(R"(Initialize the settings once for the process.

Each value is the argument when it is given (truthy), else its environment
variable, else the default. Once an initialization has completed, later
constructions return the same object unchanged.

)") + sections;
}

}  // namespace vexa_core::binding
