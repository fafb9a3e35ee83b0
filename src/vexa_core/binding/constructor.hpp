// Calling a class whose `__init__` is a library function.
//
// For a class statement's class with a Python `__init__`, the interpreter makes
// the instance and enters `__init__` directly. A class whose `__init__` is a
// `_function` would instead go through `type.__call__`: the arguments packed
// into a tuple and a dict, `__new__` and `__init__` found through the generic
// slots, the arguments unpacked again. `fast_construction` gives such a class a
// call of its own that does what `type.__call__` does for it, without that work:
// the instance allocated as `object.__new__` allocates it, then `__init__` called
// by vectorcall with the instance first.
//
// The shortcut is checked on every call: it is taken only while `type(cls)`'s
// `__call__` is `type.__call__`, `cls.__new__` is `object.__new__`, the class is
// not abstract and `cls.__init__` is a `_function`. Anything a host changes
// (an `__init__` or `__new__` set on the class, a metaclass `__call__`) sends the
// call down the generic road, as the interpreter would take it. Subclasses do not
// inherit the call: a host's subclass is called as any class is.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa_core::binding {

namespace py = pybind11;

// Gives `cls` the direct call when its `__init__` is a `_function`; leaves any
// other class as it is.
void fast_construction(py::handle cls);

}  // namespace vexa_core::binding
