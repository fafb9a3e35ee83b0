// Calls by vectorcall, as Python makes them: `try_call(f, args...)` is
// `f(args...)`, `try_call_method(o, name, args...)` is `o.name(args...)` without a
// bound method, `kw<"name">(value)` passes an argument by keyword, and
// `try_call_super` is `super().name(args...)`. Each `try_` form returns a null
// object with the Python error set on failure; its counterpart without `try_` throws.
#pragma once

#include "vexa_core/binding/interpreter.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>

namespace vexa_core::binding {

namespace py = pybind11;

// ---------------------------------------------------------------- calls

// A keyword argument of `call`/`call_method`: `kw<"ex">(ttl)` is `ex=ttl`. The
// names of a call are one tuple made on first use (interned, never freed).
template <Literal L>
struct Keyword {
    py::handle value;
};
template <Literal L>
Keyword<L> kw(py::handle value) {
    return {value};
}

namespace detail {

template <class A>
struct keyword_name {
    static constexpr bool is_keyword = false;
    static bool make() noexcept { return true; }
    static PyObject* get() noexcept { return nullptr; }
};
template <Literal L>
struct keyword_name<Keyword<L>> {
    static constexpr bool is_keyword = true;
    static bool make() noexcept { return Interned<L>::make(); }
    static PyObject* get() noexcept { return operator""_id<L>().ptr(); }
};

template <class A>
PyObject* argument_of(const A& value) {
    if constexpr (keyword_name<A>::is_keyword)
        return value.value.ptr();
    else
        return py::handle(value).ptr();
}

// Keywords follow every positional argument, as in Python.
template <class... A>
constexpr bool keywords_last() {
    bool seen = false, ordered = true;
    ((seen = seen || keyword_name<A>::is_keyword, ordered = ordered && (!seen || keyword_name<A>::is_keyword)), ...);
    return ordered;
}

// The keyword-names tuple of one combination of arguments (null when there are
// none), made when the extension loads, as the interned names are, and kept for
// the interpreter's life by a plain pointer.
template <class... A>
struct KeywordNames {
    static constexpr size_t count = (size_t(keyword_name<A>::is_keyword) + ... + 0);
    static bool make() noexcept {
        if (names) return true;
        if (!(keyword_name<A>::make() && ...)) return false;
        PyObject* keywords[] = {keyword_name<A>::get()...};
        PyObject* tuple = PyTuple_New(count);
        if (!tuple) return false;
        Py_ssize_t i = 0;
        for (PyObject* name : keywords)
            if (name) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(name));
        names = tuple;
        return true;
    }
    static inline PyObject* names = nullptr;  // written with the GIL held, once
    static inline Constant constant{make, nullptr};
    static inline const bool registered = (register_constant(constant), true);
};

template <class... A>
PyObject* kwnames() noexcept {
    if constexpr (KeywordNames<A...>::count == 0) {
        return nullptr;
    } else {
        static_cast<void>(KeywordNames<A...>::registered);
        return KeywordNames<A...>::names;
    }
}

template <class... A>
constexpr size_t positional_count() {
    return (size_t(!keyword_name<A>::is_keyword) + ... + 0);
}

}  // namespace detail

// `callable(args...)` by vectorcall; trailing `kw<"name">(value)` arguments are
// passed by keyword. A null object with the Python error set on failure.
template <class... A>
Ref try_call(py::handle callable, const A&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    PyObject* kwnames = detail::kwnames<A...>();
    PyObject* stack[] = {nullptr, detail::argument_of(args)...};
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                     detail::positional_count<A...>() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// `self.name(args...)` by vectorcall, without making a bound method; trailing
// `kw<"name">(value)` arguments are passed by keyword. A null object with the
// Python error set on failure.
template <class... A>
Ref try_call_method(py::handle self, py::handle name, const A&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    PyObject* kwnames = detail::kwnames<A...>();
    PyObject* stack[] = {self.ptr(), detail::argument_of(args)...};
    constexpr size_t count = detail::positional_count<A...>() + 1;
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, count, kwnames));
}

// The throwing adapters of the two above.
template <class... A>
py::object call(py::handle callable, const A&... args) {
    return checked(try_call(callable, args...));
}
template <class... A>
py::object call_method(py::handle self, py::handle name, const A&... args) {
    return checked(try_call_method(self, name, args...));
}

// `self.member.name(args...)`: a method of one of an object's collaborators, by
// vectorcall as `try_call_method` makes it. A null object with the Python error
// set on failure.
template <class... A>
Ref try_call_member(py::handle self, py::handle member, py::handle name, const A&... args) {
    Ref target = try_attribute(self, member);
    return target ? try_call_method(target, name, args...) : Ref();
}

// ---------------------------------------------------------------- super()

py::object super(py::handle cls, py::handle object);  // super(cls, object)

// `super().name(args...)` in a method of `owner` called on `object` (an instance,
// or a class in a class method), with no super object or bound method made where
// the interpreter makes none; trailing `kw<"name">(value)` arguments are passed by
// keyword. A null object with the Python error set on failure, nothing thrown.
template <class... A>
py::object try_call_super(py::handle owner, py::handle object, py::handle name, const A&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    PyObject* found = nullptr;
    bool unbound = false;
    if (detail::super_attribute(owner.ptr(), object.ptr(), name.ptr(), &found, &unbound) < 0) return {};
    Ref method = steal(found);
    PyObject* stack[] = {object.ptr(), detail::argument_of(args)...};
    size_t positional = detail::positional_count<A...>();
    return steal(unbound ? PyObject_Vectorcall(found, stack, positional + 1, detail::kwnames<A...>())
                         : PyObject_Vectorcall(found, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               detail::kwnames<A...>()));
}

// `super().name(*args, **kwargs)` for a tuple and a dict (or null), as
// `try_call_super` makes it.
py::object try_call_super_with(py::handle owner, py::handle object, py::handle name, py::handle args, py::handle kwargs);

// `super().name(args...)` as `try_call_super` makes it; failures throw.
template <class... A>
py::object call_super(py::handle owner, py::handle object, py::handle name, const A&... args) {
    return checked(try_call_super(owner, object, name, args...));
}

}  // namespace vexa_core::binding
