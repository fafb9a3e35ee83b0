// `_function`: the library's functions and methods as Python sees them.
//
// A `_function` wraps a C++ body behind a declared parameter list. It binds like a
// `def` (so `obj.method()` is a method call), binds its arguments the way Python
// does (positional, keyword, defaults, `*args`, `**kwargs`, keyword-only), reports
// bad calls with Python's own messages, and carries `__name__`, `__qualname__`,
// `__module__`, `__doc__`, a `__dict__` and a `__signature__` built on first use.
//
// A body is a plain function (a lambda without captures) whose parameters mirror
// the Python ones, each a `py::handle`; it may take a `Scope` first to reach its
// defining class, its closure value or its module's globals. A body that returns
// a `Task` (a C++20 coroutine, see coroutine.hpp) makes a coroutine function.
#pragma once

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/object.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa_core::binding {

namespace py = pybind11;

// ---------------------------------------------------------------- parameters

enum class Kind : unsigned char { positional_only, positional, var_positional, keyword_only, var_keyword };

struct Param {
    const char* name;
    Kind kind = Kind::positional;
    Ann annotation;
    py::object default_value;  // null: the parameter is required
};

// `name` / `name: ann` / `name: ann = default`
inline Param arg(const char* name, Ann annotation = {}) { return {name, Kind::positional, std::move(annotation), {}}; }
inline Param arg(const char* name, Ann annotation, py::object default_value) {
    return {name, Kind::positional, std::move(annotation), std::move(default_value)};
}
// positional-only parameters (before `/`)
inline Param posonly(const char* name, Ann annotation = {}) {
    return {name, Kind::positional_only, std::move(annotation), {}};
}
inline Param posonly(const char* name, Ann annotation, py::object default_value) {
    return {name, Kind::positional_only, std::move(annotation), std::move(default_value)};
}
// keyword-only parameters (after `*`)
inline Param kwarg(const char* name, Ann annotation = {}) { return {name, Kind::keyword_only, std::move(annotation), {}}; }
inline Param kwarg(const char* name, Ann annotation, py::object default_value) {
    return {name, Kind::keyword_only, std::move(annotation), std::move(default_value)};
}
// `*args` and `**kwargs`
inline Param star_args(const char* name = "args", Ann annotation = {}) {
    return {name, Kind::var_positional, std::move(annotation), {}};
}
inline Param star_kwargs(const char* name = "kwargs", Ann annotation = {}) {
    return {name, Kind::var_keyword, std::move(annotation), {}};
}

// ---------------------------------------------------------------- scope

// What a body may know of the function it runs in: the class that defines it
// (Python's `__class__` cell), the value bound to it when it was made (a closure
// cell), and the globals of its module.
class Scope {
public:
    explicit Scope(PyObject* function) : function_(function) {}

    py::handle owner() const;
    py::handle closure() const;
    // A module-level name as the module holds it at the time of the call: null
    // with NameError set when it is missing (`global` throws it). Read a global at
    // call time only where a host may replace it (and say so there); anything
    // else is resolved once, into the module's own state.
    py::object try_global(py::handle name) const;
    py::object global(py::handle name) const;
    py::object global(const char* name) const;
    py::handle function() const { return function_; }

private:
    PyObject* function_;
};

// ---------------------------------------------------------------- bodies

class Task;  // coroutine.hpp
// The coroutine a call of `function` returns for `task`: the interpreter's own,
// made by the function's trampoline (see function.cpp).
PyObject* host_coroutine(Task&& task, PyObject* function);

namespace detail {

// An invoker throws nothing, so that the function's entry (noexcept itself) can
// hand the call on as a tail call: a call that might throw would keep the entry's
// frame, to stop the exception there.
using Invoke = PyObject* (*)(void* body, PyObject* function, PyObject* const* args) noexcept;

template <class A>
A argument(PyObject* value) {
    if constexpr (std::is_same_v<A, py::handle>) {
        return py::handle(value);
    } else {
        static_assert(std::is_same_v<A, py::object>, "body parameters are py::handle, or py::object in coroutines");
        // (A coroutine body taking py::handle does not compile: see coroutine.hpp.)
        return hold(value);
    }
}

template <class R>
PyObject* result(R&& value, PyObject* function) {
    if constexpr (std::is_same_v<std::decay_t<R>, Task>) {
        return host_coroutine(std::move(value), function);
    } else {
        static_assert(std::is_base_of_v<py::handle, std::decay_t<R>>, "bodies return a Python object or nothing");
        return py::object(std::forward<R>(value)).release().ptr();
    }
}

// Calls a body of type `F` with the argument slots. The function's entry calls
// the invoker through a pointer; a lambda without captures is
// default-constructible, so the invoker calls it directly (and the compiler
// usually inlines it there); a plain function pointer arrives through `body`.
template <class F, class R, class... A>
struct Invoker {
    static constexpr bool scoped = (sizeof...(A) > 0) && std::is_same_v<std::tuple_element_t<0, std::tuple<A..., void>>, Scope>;
    static constexpr size_t arity = sizeof...(A) - (scoped ? 1 : 0);
    static constexpr bool coroutine = std::is_same_v<R, Task>;

    static decltype(auto) target(void* body) {
        if constexpr (std::is_pointer_v<F>) {
            return reinterpret_cast<F>(body);
        } else {
            return F{};
        }
    }

    template <size_t... I>
    static PyObject* call(void* body, PyObject* function, PyObject* const* args, std::index_sequence<I...>) {
        using Tail = std::tuple<A...>;
        auto fn = target(body);
        if constexpr (scoped) {
            if constexpr (std::is_void_v<R>) {
                fn(Scope(function), argument<std::tuple_element_t<I + 1, Tail>>(args[I])...);
                Py_RETURN_NONE;
            } else {
                return result(fn(Scope(function), argument<std::tuple_element_t<I + 1, Tail>>(args[I])...), function);
            }
        } else {
            if constexpr (std::is_void_v<R>) {
                fn(argument<std::tuple_element_t<I, Tail>>(args[I])...);
                Py_RETURN_NONE;
            } else {
                return result(fn(argument<std::tuple_element_t<I, Tail>>(args[I])...), function);
            }
        }
    }

    // The boundary where a C++ exception (a body's, or a failed allocation)
    // becomes the Python error: here rather than in the function's entry, which
    // then hands the call on without a frame of its own.
    static PyObject* invoke(void* body, PyObject* function, PyObject* const* args) noexcept {
        try {
            return call(body, function, args, std::make_index_sequence<arity>{});
        } catch (...) {
            set_current_error();
            return nullptr;
        }
    }
};

template <class F, class R, class... A>
Invoker<F, R, A...> invoker_of(R (*)(A...));

}  // namespace detail

// A C++ body, type-erased: the function pointer and the code that calls it.
struct Body {
    void* fn = nullptr;
    detail::Invoke invoke = nullptr;
    size_t arity = 0;
    bool coroutine = false;
};

template <class R, class... A>
Body body(R (*fn)(A...)) {
    using I = detail::Invoker<R (*)(A...), R, A...>;
    return {reinterpret_cast<void*>(fn), &I::invoke, I::arity, I::coroutine};
}
template <class R, class... A>
Body body(R (*fn)(A...) noexcept) {
    using I = detail::Invoker<R (*)(A...) noexcept, R, A...>;
    return {reinterpret_cast<void*>(fn), &I::invoke, I::arity, I::coroutine};
}

// A lambda without captures (a function pointer takes one of the two above).
template <class F, class = decltype(+std::declval<F>()), class = std::enable_if_t<!std::is_pointer_v<F>>>
Body body(F fn) {
    using I = decltype(detail::invoker_of<F>(+fn));
    return {nullptr, &I::invoke, I::arity, I::coroutine};
}

// A body written against the C API: called with the function and its `arity`
// argument slots, it returns a new reference, or null with the Python error set,
// and throws nothing. The function's entry hands the call to it as a tail call,
// with no invoker's frame between: for a body that sits between two levels of a
// host's recursion and keeps its own frames small.
inline Body raw_body(PyObject* (*fn)(void* unused, PyObject* function, PyObject* const* args) noexcept, size_t arity) {
    return {nullptr, fn, arity, false};
}

// The body of a method that needs none (an abstract method whose Python body
// would be its docstring): returns None, whatever its `arity` arguments.
inline Body no_body(size_t arity) {
    return raw_body([](void*, PyObject*, PyObject* const*) noexcept -> PyObject* { Py_RETURN_NONE; }, arity);
}

// ---------------------------------------------------------------- functions

struct FunctionDef {
    const char* name;
    std::string qualname;
    std::vector<Param> params;
    Ann returns;
    Body body;
    const char* doc = nullptr;
};

// A new `_function` defined in `module` (its `__module__` and globals); `closure`
// is a value the body reads through its Scope.
py::object make_function(FunctionDef def, py::handle module, py::handle closure = {});
// A function made at run time inside `enclosing` (a nested `def`), in its module.
py::object make_function(FunctionDef def, const Scope& enclosing, py::handle closure = {});
// A nested `def` executed again: a new function of `prototype`'s definition (its
// parameters, body, names, defaults and documentation, shared as a code object
// is), made inside `enclosing`, in its module.
py::object copy_function(py::handle prototype, const Scope& enclosing, py::handle closure = {});

// Binds the class that defines a method (read by `Scope::owner`): the class, or a
// `__class__` cell that will hold it.
void set_owner(py::handle function, py::handle owner);

bool is_function(py::handle object);

// Whether `self.name` is still the library's own method: 1 when it is a method
// bound to `self` whose function runs `own` (neither replaced on the instance nor
// overridden in a subclass; whichever execution of the module made the class), 0
// when not, -1 with the Python error set when the attribute cannot be read. A body
// that has a faster code path for its own methods asks this, and holds no object for it.
int runs_own(py::handle self, py::handle name, const Body& own) noexcept;

// The `_function` type; made when first needed.
PyTypeObject* function_type();

// Compiles the trampoline of coroutine functions, once, as the package root
// executes (before any coroutine function is made).
void load_trampoline();

}  // namespace vexa_core::binding
