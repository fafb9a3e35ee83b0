/*
 * Reads Python containers with a direct path for an exact dict and the object's own protocol
 * otherwise. `try_dict_get` and `dict_values` use the dict API for an exact dict and call `get` or
 * `values` on anything else. `try_unpack` drives an iterator to fill exactly `count` references,
 * raising Python's unpacking errors, and `unpack_pair` is its throwing form for two.
 */
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/call.hpp"

namespace vexa_core::binding {

Ref try_dict_get(py::handle mapping, py::handle key) {
    if (!PyDict_CheckExact(mapping.ptr())) return try_call_method(mapping, "get"_id, key);
    PyObject* value = nullptr;
    // -1 is an error; 0 leaves `value` null for a missing key, which becomes None as `dict.get`
    // gives.
    if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) return {};
    return value ? steal(value) : py::none();
}

py::list dict_values(py::handle mapping) {
    PyObject* values = PyDict_CheckExact(mapping.ptr()) ? PyDict_Values(mapping.ptr())
                                                        : PySequence_List(call_method(mapping, "values"_id).ptr());
    if (!values) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

int try_unpack(PyObject* sequence, Ref* out, int count) noexcept {
    Ref iterator = steal(PyObject_GetIter(sequence));
    if (!iterator) {
        // Only a TypeError from getting the iterator is reworded; any other error passes through
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(sequence)->tp_name);
        }
        return -1;
    }
    auto fail = [&] {
        for (int i = 0; i < count; ++i) out[i] = {};
        return -1;
    };
    for (int i = 0; i < count; ++i) {
        out[i] = steal(PyIter_Next(iterator.ptr()));
        if (out[i]) continue;
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
        return fail();
    }
    // One more item is drawn to catch surplus: unpacking (1, 2, 3) into two gets 3 here and fails.
    Ref extra = steal(PyIter_Next(iterator.ptr()));
    if (extra) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
    // An error from that extra draw also fails, and `fail` empties every slot so no partial fill
    // is returned.
    return PyErr_Occurred() ? fail() : 0;
}

std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    Ref first, second;
    checked(try_unpack_pair(pair.ptr(), first, second));
    return {std::move(first), std::move(second)};
}

}  // namespace vexa_core::binding
