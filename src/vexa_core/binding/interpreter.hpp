// The two lookups that the library does as the interpreter does them, rather
// than through the object protocol:
//
//   - `super().name` in a method, as compiled `super()` calls look it up
//     (LOAD_SUPER_ATTR). It runs on every refused key or token (the library's
//     exceptions reach `VexaException.__init__` and `Exception.__init__` through
//     `super()`), where a `super` object and a bound method per call would cost
//     more than the Python it stands for;
//   - a special method of a statement (`__enter__`, `__exit__`, `__aenter__`,
//     `__aexit__`), which the interpreter reads on the object's type alone: an
//     instance attribute of that name, or one of the metaclass, is not used.
//
// Their results are Python's for every class order (tests/test_same_as_python.py,
// tests/test_toolkit.py), from the public API only; these parts of it lie
// outside the limited API:
//
//   - `PyTypeObject::tp_mro`: the class order walked, held while it is walked,
//     as the interpreter holds it;
//   - `PyType_GetDict`: each class's own dict, read with `PyDict_GetItemRef`;
//   - `PyTypeObject::tp_descr_get`: a found attribute bound as `super`, or the
//     statement, binds it;
//   - `PyTypeObject::tp_getattro` compared with `PyObject_GenericGetAttr`, and the
//     `Py_TPFLAGS_METHOD_DESCRIPTOR` flag: where the interpreter calls a method
//     descriptor with the instance first instead of binding it, so does this;
//   - `PyUnicode_CHECK_INTERNED`: a name equal to "__class__" told from it
//     cheaply, since `super` answers that one itself.
#pragma once

#include <Python.h>

namespace vexa_core::binding::detail {

// `super(owner, object).name` into `*found` (a new reference): the first class
// after `owner` in the order of the object (or class) whose dict holds `name`.
// With `*unbound` set, `*found` is a method descriptor to call with `object`
// first; anything else is bound as `super` binds it, and whatever `super` alone
// settles (an object that only claims the class through `__class__`, `__class__`
// itself, a wrong pair) goes to a real `super` object. -1 with the Python error set.
int super_attribute(PyObject* owner, PyObject* object, PyObject* name, PyObject** found, bool* unbound);

// `type(object).name` as the interpreter looks a statement's special method up
// into `*found` (a new reference): the first class of the type's order whose
// dict holds `name`. With `*unbound` set, `*found` is a method descriptor to
// call with `object` first; anything else is bound to `object` as a descriptor's
// `__get__(object, type(object))` binds it. 1 when found, 0 when no class holds
// it (nothing set), -1 with the Python error set.
int special_attribute(PyObject* object, PyObject* name, PyObject** found, bool* unbound);

// `callable(first, *args, **kwargs)` for a tuple and a dict (or null), by vectorcall.
PyObject* call_prepended(PyObject* callable, PyObject* first, PyObject* args, PyObject* kwargs);

}  // namespace vexa_core::binding::detail
