// Context managers, as the `with` statement uses them: `SpecialMethod` (a
// special method found as the interpreter finds it), `with` and `try_with` for a
// block that is one C++ call, and `try_enter`/`try_exit` for one that is not.
#pragma once

#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/object.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace vexa_core::binding {

namespace py = pybind11;

// A special method of an object, found as the interpreter finds one for a
// statement (`with`, `async with`): in its type's class order, never on the
// instance or the metaclass (see interpreter.hpp), and called bound to the object.
class SpecialMethod {
public:
    // Finds `name` for `object`: 1 when found, 0 when its type has none (no error
    // set), -1 with the Python error set.
    int find(py::handle object, py::handle name) noexcept;

    // `method(args...)`: a null object with the Python error set on failure.
    template <class... A>
    Ref try_call(const A&... args) const noexcept {
        PyObject* stack[] = {self_.ptr(), detail::argument_of(args)...};
        constexpr size_t count = sizeof...(A);
        return steal(unbound_ ? PyObject_Vectorcall(method_.ptr(), stack, count + 1, nullptr)
                              : PyObject_Vectorcall(method_.ptr(), stack + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    nullptr));
    }

private:
    Ref method_, self_;
    bool unbound_ = false;  // a method descriptor, called with the object first
};

// `exit(type(failure), failure, failure.__traceback__)`: a context manager's
// `__exit__` or `__aexit__` called as the statement calls it for a body that
// raised `failure`, while a `StatementTraceback` of `failure` lives.
Ref try_call_exit(const SpecialMethod& exit, py::handle failure) noexcept;

// The traceback that a `with` or `async with` statement's handler sees: the
// body's failure has reached the statement's frame, so its traceback begins with
// that frame, and `__exit__` gets it. A native body has no frame of its own:
// while this lives, the running Python frame (a coroutine's own, the
// trampoline's, while its body runs; the caller's for a plain call) stands in,
// put in front of `failure`'s traceback. Then it is taken off again, unless
// something replaced the traceback meanwhile, as that frame puts itself there
// once the failure reaches it. Where no Python frame runs, the traceback stays.
class StatementTraceback {
public:
    explicit StatementTraceback(py::handle failure) noexcept;
    ~StatementTraceback();
    StatementTraceback(const StatementTraceback&) = delete;
    StatementTraceback& operator=(const StatementTraceback&) = delete;

private:
    Ref failure_, before_, statement_;  // the failure, its traceback before, and the one made here
};

// The two ends of `with manager as value:`, for a block that is not one C++
// call (a traced call's halves, a coroutine's awaits, a repository's steps).
// `try_enter` looks `__enter__` and then `__exit__` up as the statement does (a
// TypeError for a manager without them), keeps `__exit__` in `exit` and returns
// what `__enter__` gave; a null object with the Python error set on failure.
Ref try_enter(py::handle manager, SpecialMethod& exit) noexcept;
// Leaves the block normally: `__exit__(None, None, None)`; false with its error set.
bool try_exit(const SpecialMethod& exit) noexcept;
// Leaves the block with `failure` (taken from the caller; null afterwards), as
// the statement's handler leaves it: `__exit__(type, failure, traceback)` runs,
// and its answer is tested, with `failure` as the handled exception. 1 when
// `__exit__` suppressed it (no error set); -1 with `failure`, or an error of
// `__exit__` (`failure` as its context), set.
int try_exit(const SpecialMethod& exit, Ref& failure) noexcept;
// The same two for a block whose `__exit__` is looked up as it ends.
bool try_exit(py::handle manager) noexcept;
int try_exit(py::handle manager, Ref& failure) noexcept;

// `with manager as value: body(value)`: `__exit__` sees the body's exception and
// may suppress it, as in Python; an error of `__exit__` itself replaces it, with
// it as its context.
void with(py::handle manager, const std::function<void(py::object)>& body);

namespace detail {
// Leaves a block through `exit` with the body's result, or with the error set
// now when the result is null: the result, None when `__exit__` suppressed the
// error, or null with an error set.
py::object exit_with(const SpecialMethod& exit, py::object result) noexcept;
}  // namespace detail

// `with manager: return body()`, for a body whose failure is expected: it returns
// a null object with the Python error set, or throws. `__exit__` sees that error
// and may suppress it (the result is then None), as in Python; an error of
// `__exit__` itself replaces it, with it as its context. A null object with the
// error set on failure, nothing thrown.
template <class Body>
py::object try_with(py::handle manager, Body&& body) {
    SpecialMethod exit;
    if (!try_enter(manager, exit)) return {};
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& raised) {
        raised.restore();
    } catch (...) {  // a C++ exception: as Python would see it
        detail::current_error().restore();
    }
    return detail::exit_with(exit, std::move(result));
}

}  // namespace vexa_core::binding
