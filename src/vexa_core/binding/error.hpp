// The error protocol of module bodies, and the helpers that raise, catch and
// hand on Python errors.
//
// One protocol for bodies: a failure is a Python error set and a null result
// (a null `Ref`, or -1 or false from a function that answers an int or a bool),
// handed up to the call wrapper as the C API does. An expected failure then
// costs what a Python raise costs, not a C++ unwind. The names say the protocol:
// `try_X` sets the error and returns the null result (`try_attribute`,
// `try_call`, `try_call_method`, `try_call_member`, `try_call_super`,
// `try_dict_get`, `try_is_instance`, `try_for_each`, `try_for_each_item`,
// `try_unpack`, `try_unpack_pair`, `try_raise`, `try_except`, `try_with`,
// `RecursionLevel::try_enter`), and `X`, its throwing counterpart, raises the
// error as `py::error_already_set` (`call`, `call_method`, `call_super`,
// `dict_get`, `is_instance`, `for_each`, `for_each_item`, `unpack_pair`,
// `raise`, `with`), a thin adapter through `checked` (object.hpp), for code
// where a failure is rare (a module's `exec`, start-up) and for C++ callbacks
// that cannot return a null; `attribute_or` and `has_attribute` throw too.
// `attributes` and `set_attributes` answer false with the error set and have no
// throwing counterpart. The call wrapper turns a C++ exception back into the
// Python error at the boundary.
#pragma once

#include "vexa_core/binding/object.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vexa_core::binding {

namespace py = pybind11;

// ---------------------------------------------------------------- raising

// `raise error(message)` for a body: sets the error and returns the null result.
inline Ref try_raise(py::handle error, const char* message) noexcept {
    PyErr_SetString(error.ptr(), message);
    return {};
}
inline Ref try_raise(py::handle error, py::handle message) noexcept {
    PyErr_SetObject(error.ptr(), message.ptr());
    return {};
}

// `raise error(message)`, for an exception class of any kind: `try_raise`, throwing.
[[noreturn]] void raise(py::handle error, const std::string& message);
// `raise error(message)` for a message made with `try_fstring`; a null message
// raises the error that making it set.
[[noreturn]] void raise(py::handle error, Ref message);
// `raise error(message) from cause`, `cause` being the exception being handled.
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle error, const std::string& message);

// ---------------------------------------------------------------- C++ exceptions

namespace detail {
// Sets the Python error of the C++ exception being handled (in a `catch`), as
// pybind11 translates it; a translation that itself fails sets SystemError.
void set_current_error() noexcept;
// Reports the C++ exception being handled as an unraisable exception in
// `context` (as `py::error_already_set::discard_as_unraisable` does), for a
// destructor or another place that cannot hand it on.
void discard_current_error(const char* context) noexcept;
// The Python error of the C++ exception being handled, as pybind11 translates it.
py::error_already_set current_error();
}  // namespace detail

// ---------------------------------------------------------------- handling

namespace detail {
// While it lives, `exception` is the thread's handled exception (`sys.exception()`),
// as inside an `except` block: an error set meanwhile (by Python code or the C API)
// gets it as its `__context__`. At the end the current slot gets back what it held:
// the exception handled before, or none where that one was an outer slot's (a
// running generator or coroutine has a slot of its own over its caller's).
class Handling {
public:
    explicit Handling(PyObject* exception) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;  // held; null when none was handled
    bool own_;            // whether `previous_` was the current slot's own
};
}  // namespace detail

// A clean-up during a failure, run as Python runs an `except` or `finally` block:
// `failure` (taken from the error indicator, which is clear) is the thread's
// handled exception while `clean_up()` runs, so that an error it raises keeps
// `failure`, and the chain below it, as its `__context__`, as in Python; the
// handled exception before is put back afterwards. Then one error is set: the
// clean-up's own, or else `failure` again, unless the clean-up ended it (left
// `failure` null, as an `__exit__` that suppresses it does, or a handler that
// recovers). `failure` is null afterwards. With a null `failure` the clean-up
// just runs. Returns what the clean-up returns; a C++ exception of the clean-up
// passes (the handled exception put back).
template <class CleanUp>
auto while_handling(Ref& failure, CleanUp&& clean_up) -> decltype(clean_up()) {
    if (!failure) return clean_up();
    auto leave = [&failure] {
        if (PyErr_Occurred())
            failure = Ref();  // the clean-up's error leaves, with the failure as its context
        else if (failure)
            PyErr_SetRaisedException(failure.release().ptr());
    };
    if constexpr (std::is_void_v<decltype(clean_up())>) {
        {
            detail::Handling handling(failure.ptr());
            clean_up();
        }
        leave();
    } else {
        auto result = [&] {
            detail::Handling handling(failure.ptr());
            return clean_up();
        }();
        leave();
        return result;
    }
}

// `except Exception: pass` for the error set now: true when it is of the
// Exception family (cleared) or none is set; false, with it left set, for any
// other (KeyboardInterrupt, SystemExit, an asynchronous exception), which must
// reach the caller once its clean-up is done. For a failure of a call that can
// run Python code; a step whose only errors are the interpreter's own (a
// conversion, an allocation) may clear them as they are.
bool clear_exception() noexcept;

// `try: return step()` / `except Exception as error: return handler(error)`.
// Only exceptions derived from Exception reach the handler: KeyboardInterrupt,
// SystemExit and other BaseExceptions pass, as in Python. The form with `kind`
// catches that class (and its subclasses) instead.
//
// The step may throw `py::error_already_set`, or, where failure is expected and
// must stay cheap, return a null `py::object` with the Python error set (as
// `try_call` does): no C++ exception is then thrown or caught, and an error that
// `kind` does not match leaves as the step left it, the null result with the
// error set. An error of a step that throws and that `kind` does not match is
// thrown on. The handler takes the `py::error_already_set&` (to re-raise it or
// chain from it) or, cheaper, the exception object (`py::object`).
template <class Step, class Handler>
auto try_except(py::handle kind, Step&& step, Handler&& handler) -> decltype(step()) {
    constexpr bool wants_error = std::is_invocable_v<Handler, py::error_already_set&>;
    // The handler runs outside the `try` that guards the step: an error it raises
    // leaves, as one raised in an `except` clause does, and is not handled again.
    // As in that clause, the error is the handled exception meanwhile, so that an
    // error the handler raises keeps it as its context.
    std::optional<py::error_already_set> raised;
    Ref failure;
    auto handle = [&] {
        return while_handling(failure, [&] {
            [[maybe_unused]] Ref error = std::move(failure);  // the handler re-raises the error, or not, itself
            if constexpr (wants_error)
                return handler(*raised);
            else
                return handler(std::move(error));
        });
    };
    if constexpr (std::is_same_v<decltype(step()), py::object>) {
        py::object result;
        try {
            result = step();
        } catch (py::error_already_set& error) {
            if (!error.matches(kind)) throw;
            raised.emplace(std::move(error));
        }
        if (!raised) {
            if (result || !PyErr_Occurred()) return result;
            if (!PyErr_ExceptionMatches(kind.ptr())) return result;
            if constexpr (!wants_error) {
                failure = steal(PyErr_GetRaisedException());
                return handle();
            }
            raised.emplace();
        }
    } else {
        try {
            return step();
        } catch (py::error_already_set& error) {
            if (!error.matches(kind)) throw;
            raised.emplace(std::move(error));
        }
    }
    failure = raised->value();
    return handle();
}
template <class Step, class Handler>
auto try_except(Step&& step, Handler&& handler) -> decltype(step()) {
    return try_except(PyExc_Exception, std::forward<Step>(step), std::forward<Handler>(handler));
}

}  // namespace vexa_core::binding
