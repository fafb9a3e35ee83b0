#include "vexa_core/binding/interpreter.hpp"
#include "vexa_core/binding/name.hpp"

#include <new>
#include <vector>

namespace vexa_core::binding {

namespace detail {

namespace {

// `name` in the dicts of `mro`'s classes from `first` on, into `*found` (a new
// reference, null when none holds it). The order is held: a dict lookup may run
// code that replaces it. -1 with the Python error set.
int find_in_order(PyObject* mro, Py_ssize_t first, PyObject* name, PyObject** found) {
    Py_INCREF(mro);
    for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(mro) && !*found; ++i) {
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        int present = PyDict_GetItemRef(dict, name, found);
        Py_DECREF(dict);
        if (present < 0) {
            Py_DECREF(mro);
            return -1;
        }
    }
    Py_DECREF(mro);
    return 0;
}

}  // namespace

int super_attribute(PyObject* owner, PyObject* object, PyObject* name, PyObject** found, bool* unbound) {
    *found = nullptr;
    *unbound = false;
    // The class whose order is walked, as super() chooses it.
    PyTypeObject* start = nullptr;
    if (PyType_Check(owner)) {
        PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(owner);
        if (PyType_Check(object) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(object), cls))
            start = reinterpret_cast<PyTypeObject*>(object);
        else if (PyType_IsSubtype(Py_TYPE(object), cls))
            start = Py_TYPE(object);
    }
    // `__class__` of a super object is its own class, as super() answers it.
    // (An interned name equal to it is that very string.)
    bool own_class = name == "__class__"_id.ptr() || (PyUnicode_Check(name) && !PyUnicode_CHECK_INTERNED(name) &&
                                                      PyUnicode_CompareWithASCIIString(name, "__class__") == 0);
    PyObject* mro = start && !own_class ? start->tp_mro : nullptr;
    if (mro) {
        Py_ssize_t size = PyTuple_GET_SIZE(mro), i = 0;
        while (i + 1 < size && PyTuple_GET_ITEM(mro, i) != owner) ++i;
        if (find_in_order(mro, i + 1, name, found) < 0) return -1;
        if (*found) {
            PyTypeObject* kind = Py_TYPE(*found);
            if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                Py_TYPE(object)->tp_getattro == PyObject_GenericGetAttr) {
                *unbound = true;
            } else if (kind->tp_descr_get) {
                PyObject* bound = kind->tp_descr_get(*found, object == reinterpret_cast<PyObject*>(start) ? nullptr : object,
                                                     reinterpret_cast<PyObject*>(start));
                Py_SETREF(*found, bound);
                if (!bound) return -1;
            }
            return 0;
        }
    }
    // Anything else (an attribute of the super object itself, an object that
    // only claims the class through `__class__`, a wrong pair) as super() has it.
    PyObject* pair[] = {nullptr, owner, object};
    PyObject* proxy = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), pair + 1,
                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!proxy) return -1;
    *found = PyObject_GetAttr(proxy, name);
    Py_DECREF(proxy);
    return *found ? 0 : -1;
}

int special_attribute(PyObject* object, PyObject* name, PyObject** found, bool* unbound) {
    *found = nullptr;
    *unbound = false;
    PyTypeObject* type = Py_TYPE(object);
    if (find_in_order(type->tp_mro, 0, name, found) < 0) return -1;
    if (!*found) return 0;
    PyTypeObject* kind = Py_TYPE(*found);
    if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *unbound = true;
    } else if (kind->tp_descr_get) {
        PyObject* bound = kind->tp_descr_get(*found, object, reinterpret_cast<PyObject*>(type));
        Py_SETREF(*found, bound);
        if (!bound) return -1;
    }
    return 1;
}

PyObject* call_prepended(PyObject* callable, PyObject* first, PyObject* args, PyObject* kwargs) {
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    constexpr Py_ssize_t on_stack = 8;
    PyObject* small[on_stack + 1];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (count > on_stack) {
        try {
            large.resize(size_t(count) + 1);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        stack = large.data();
    }
    stack[0] = first;
    for (Py_ssize_t i = 0; i < count; ++i) stack[i + 1] = PyTuple_GET_ITEM(args, i);
    return PyObject_VectorcallDict(callable, stack, size_t(count) + 1, kwargs);
}

}  // namespace detail

}  // namespace vexa_core::binding
