#include "vexa_core/binding/constructor.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/python.hpp"

#include <algorithm>

namespace vexa_core::binding {

namespace {

// The arguments of a call that lends no slot before them, `self` first, are
// copied to the stack up to this many; a call with more takes the generic road.
constexpr Py_ssize_t stack_arguments = 16;

PyObject* init_name = nullptr;  // "__init__", interned
initproc python_init = nullptr;  // the slot that calls a class's `__init__` from its dict

// `type(cls).__call__(cls, *args, **kwargs)`, the arguments packed as the
// interpreter packs them for a class without a call of its own.
PyObject* generic_call(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* positional = PyTuple_New(nargs);
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional, i, Py_NewRef(args[i]));
    PyObject* keywords = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = PyDict_New();
        for (Py_ssize_t i = 0, n = keywords ? PyTuple_GET_SIZE(kwnames) : 0; i < n; ++i) {
            if (PyDict_SetItem(keywords, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                Py_CLEAR(keywords);
                break;
            }
        }
        if (!keywords) {
            Py_DECREF(positional);
            return nullptr;
        }
    }
    PyObject* result = nullptr;
    if (!Py_EnterRecursiveCall(" while calling a Python object")) {
        result = Py_TYPE(cls)->tp_call(cls, positional, keywords);
        Py_LeaveRecursiveCall();
    }
    Py_DECREF(positional);
    Py_XDECREF(keywords);
    return result;
}

// `init(self, *args)` by vectorcall: in the slot before the arguments when the
// caller lends it, else on a copy of the arguments (at most `stack_arguments`).
PyObject* call_init(PyObject* init, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    vectorcallfunc call = PyVectorcall_Function(init);  // a `_function`'s own entry
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        PyObject** slot = const_cast<PyObject**>(args) - 1;
        PyObject* lent = *slot;
        *slot = self;
        PyObject* result = call(init, slot, size_t(nargs + 1), kwnames);
        *slot = lent;
        return result;
    }
    PyObject* stack[stack_arguments];
    stack[0] = self;
    std::copy(args, args + nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0), stack + 1);
    return call(init, stack, size_t(nargs + 1), kwnames);
}

PyObject* construct(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    bool lent = nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject* found = _PyType_Lookup(cls, init_name);  // borrowed: held before anything can run
    if (!found || !is_function(found) || cls->tp_init != python_init || cls->tp_new != PyBaseObject_Type.tp_new ||
        (cls->tp_flags & Py_TPFLAGS_IS_ABSTRACT) || Py_TYPE(callable)->tp_call != PyType_Type.tp_call ||
        (!lent && nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0) >= stack_arguments))
        return generic_call(callable, args, nargs, kwnames);
    PyObject* init = Py_NewRef(found);
    PyObject* self = cls->tp_alloc(cls, 0);
    if (!self) {
        Py_DECREF(init);
        return nullptr;
    }
    PyObject* result = call_init(init, self, args, nargsf, kwnames);
    Py_DECREF(init);
    if (result != Py_None) {
        if (result) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
            Py_DECREF(result);
        }
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(result);
    return self;
}

}  // namespace

void fast_construction(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!init_name) init_name = "__init__"_id.ptr();
    PyObject* own = PyDict_GetItemWithError(type->tp_dict, init_name);  // the class statement's own
    if (!own) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (!is_function(own) || _PyType_Lookup(type, init_name) != own || type->tp_vectorcall) return;
    // A class made by another `__new__` (an exception's, a host base's) keeps the
    // generic road, which it would take on every call anyway.
    if (type->tp_new != PyBaseObject_Type.tp_new) return;
    if (!python_init) python_init = type->tp_init;
    if (type->tp_init != python_init) return;
    type->tp_vectorcall = construct;
}

}  // namespace vexa_core::binding
