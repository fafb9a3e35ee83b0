/*
 * The out-of-line parts of the call helpers: a `super(cls, object)` built by calling the super
 * type, and `super().name(*args, **kwargs)` made from a ready tuple and dict.
 */
#include "vexa_core/binding/call.hpp"

namespace vexa_core::binding {

py::object super(py::handle cls, py::handle object) {
    return call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, object);
}

py::object try_call_super_with(py::handle owner, py::handle object, py::handle name, py::handle args, py::handle kwargs) {
    PyObject* found = nullptr;
    bool unbound = false;
    if (detail::super_attribute(owner.ptr(), object.ptr(), name.ptr(), &found, &unbound) < 0) return {};
    // Owns the found attribute until return. An unbound function gets `object` prepended as its
    // first argument.
    py::object method = steal(found);
    return steal(unbound ? detail::call_prepended(found, object.ptr(), args.ptr(), kwargs.ptr())
                                                     : PyObject_Call(found, args.ptr(), kwargs.ptr()));
}

}  // namespace vexa_core::binding
