#include "vexa_core/binding/settings.hpp"

namespace vexa_core::binding {

namespace {

py::object to_int(py::handle value) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

}  // namespace

Environment::Environment(const Scope& scope) : environ_(scope.global("os"_id).attr("environ"_id)) {}

py::object Environment::get(py::handle name) const { return dict_get(environ_, name); }

py::object Environment::get_int(py::handle name) const {
    py::object value = get(name);
    return value.is_none() ? value : to_int(value);
}

bool Environment::flag(py::handle name) const {
    py::object value = get(name);
    if (!truthy(value)) return false;
    py::object word = call_method(call_method(value, "strip"_id), "lower"_id);
    for (const char* off : {"false", "0", "no", "off", ""})
        if (PyUnicode_CompareWithASCIIString(word.ptr(), off) == 0) return false;
    return true;
}

py::object Environment::setting(py::handle argument, py::handle name, py::handle fallback) const {
    return or_else(argument, [&] {
        if (!fallback) return get(name);
        return or_else(get(name), [&] { return py::reinterpret_borrow<py::object>(fallback); });
    });
}

py::object Environment::int_setting(py::handle argument, py::handle name, py::handle fallback) const {
    return or_else(argument, [&] { return to_int(or_else(get(name), [&] { return py::reinterpret_borrow<py::object>(fallback); })); });
}

}  // namespace vexa_core::binding
