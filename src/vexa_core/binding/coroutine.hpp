// Coroutine functions written as C++20 coroutines.
//
// A body that returns `Task` is a coroutine: calling its `_function` runs nothing
// and returns the interpreter's own coroutine, which awaits the body's native
// `_coroutine` (see function.cpp); the event loop drives it with
// `send`/`throw`/`close`, which reach the body. Inside the body, `co_await x`
// awaits any Python awaitable as Python's `await` does (with its errors) and
// evaluates to its result, or throws `py::error_already_set` with the awaitable's
// exception; `co_return value` ends it.
//
// Bodies take their parameters by value (`py::object`): the frame outlives the call,
// so a `py::handle`, a `PyObject*` or a reference parameter does not compile. The
// parameters are visible to the garbage collector through the coroutine object,
// as a Python coroutine's locals are: a cycle object -> coroutine -> parameter ->
// object is collected; so is the iterator of the awaitable being awaited. Keep
// Python objects that must survive a `co_await` and may refer back to the
// coroutine in parameters, not in other locals, and hand an awaitable that
// nothing else needs over by value (a call's result, `std::move(x)`): `co_await`
// keeps only its iterator, as Python's `await` does.
//
// A body that serves a request follows the null-result protocol instead: `co_await
// try_await(x)` evaluates to x's result, or to a null object with x's exception
// set, and `co_return` of a null object with the Python error set ends the
// coroutine with that error; no C++ exception is thrown or caught.
//
// `co_await other(args...)` awaits another coroutine body directly (its `Task`);
// `co_await async_with(manager, body, args...)` is `async with manager as value:`.
#pragma once

#include "vexa_core/binding/context_manager.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/object.hpp"

#include <array>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <vector>

namespace vexa_core::binding {

// `co_await try_await(awaitable)`: the awaitable's result, or a null object with
// its exception set (also when it cannot be awaited). A null awaitable (a call
// that failed) gives a null object with the error set now.
struct TryAwait {
    Ref awaitable;
};
inline TryAwait try_await(py::handle awaitable) noexcept { return {hold(awaitable)}; }
inline TryAwait try_await(Ref&& awaitable) noexcept { return {std::move(awaitable)}; }

// `co_await try_await_handling(failure, awaitable)`: `try_await` inside a
// handler of `failure`, as an `async def` awaits in an `except` or `finally`
// block: while the awaitable is found and driven, `failure` is the thread's
// handled exception, so that an error it raises keeps `failure` as its context.
struct TryAwaitHandling {
    Ref awaitable;
    Ref failure;
};
inline TryAwaitHandling try_await_handling(py::handle failure, Ref&& awaitable) noexcept {
    return {std::move(awaitable), hold(failure)};
}

class Task {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct Awaiter {
        promise_type& promise;
        py::object iterator;    // null: nothing to drive, the outcome is settled
        bool throws = true;     // the outcome's exception is thrown, or set with a null result
        bool handles = false;   // driven in a handler (`promise.handling`), which ends with it

        bool await_ready() const noexcept { return !iterator; }
        void await_suspend(std::coroutine_handle<>) noexcept { promise.awaiting = iterator.release().ptr(); }
        py::object await_resume();
    };

    struct promise_type {
        py::object result;         // what `co_return` gave
        std::exception_ptr error;  // what escaped the body
        PyObject* awaiting = nullptr;  // iterator of the awaitable being driven (owned)
        py::object sent;               // what the pending `co_await` evaluates to ...
        PyObject* thrown = nullptr;    // ... or the exception it raises (owned); once the body
                                       // is done, the error of a null `co_return`
        PyObject* function = nullptr;  // the coroutine function (borrowed from the coroutine object)
        PyObject* handling = nullptr;  // the exception handled while the pending await is driven (owned)
        // The frame's Python parameters, for the collector: the first few in place.
        std::array<const py::handle*, 6> parameters{};
        std::vector<const py::handle*> more_parameters;
        size_t parameter_count = 0;

        // The frame's copies of the body's parameters, as the compiler passes them.
        template <class... A>
        explicit promise_type(A&... args) {
            (keep(args), ...);
        }
        promise_type() = default;
        ~promise_type();
        Task get_return_object() { return Task(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object value) noexcept {
            if (!value && PyErr_Occurred()) thrown = PyErr_GetRaisedException();  // kept while the frame unwinds
            result = std::move(value);
        }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        Awaiter await_transform(py::handle awaitable);
        Awaiter await_transform(py::object&& awaitable);  // let go once its iterator is found
        Awaiter await_transform(TryAwait&& awaitable) noexcept;
        Awaiter await_transform(TryAwaitHandling&& awaitable) noexcept;
        Awaiter await_transform(Task&& body);  // another coroutine body, awaited directly

    private:
        template <class A>
        void keep(A& parameter) {
            if constexpr (std::is_base_of_v<py::handle, std::remove_cv_t<A>>) {
                if (parameter_count < parameters.size())
                    parameters[parameter_count++] = &parameter;
                else
                    more_parameters.push_back(&parameter);
            }
        }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    handle_type release() { return std::exchange(handle_, {}); }

private:
    explicit Task(handle_type handle) : handle_(handle) {}
    handle_type handle_;
};

// `async with manager as value: return await body(value, args...)`, `body` being a
// coroutine body (a function or a lambda without captures). `__aexit__` sees the
// body's exception and may suppress it (the result is then None); it runs, and
// is awaited, with that exception handled, so that an error of its own keeps
// the body's as its context, as in Python.
template <class F, class... A>
Task async_with(py::object manager, F body, A... args);

// The `_coroutine` object that runs `task` for `function`: the native awaitable
// that the host's coroutine awaits (`host_coroutine` in function.hpp).
PyObject* wrap_coroutine(Task&& task, PyObject* function);

// The `_coroutine` type; made when first needed.
PyTypeObject* coroutine_type();

namespace detail {

// A parameter a coroutine frame can hold: nothing that dangles once the call returns.
template <class A>
constexpr bool frame_safe = !std::is_same_v<std::remove_cvref_t<A>, py::handle> &&
                            !std::is_same_v<std::remove_cvref_t<A>, PyObject*> &&
                            !(std::is_reference_v<A> && std::is_base_of_v<py::handle, std::remove_cvref_t<A>>);

// The special methods `__aenter__` and `__aexit__` of `manager`, looked up as the
// statement looks them up; false with its TypeError set for a manager without them.
bool find_async_manager(py::handle manager, SpecialMethod& enter, SpecialMethod& exit) noexcept;
// What `__aenter__` or `__aexit__` (`method`) gave, refused as `async with`
// refuses what cannot be awaited: null with the TypeError set.
Ref with_awaitable(Ref awaitable, const char* method) noexcept;

}  // namespace detail

template <class F, class... A>
Task async_with(py::object manager, F body, A... args) {
    SpecialMethod enter, exit;
    if (!detail::find_async_manager(manager, enter, exit)) co_return Ref();
    Ref entered = co_await try_await(detail::with_awaitable(enter.try_call(), "__aenter__"));
    if (!entered) co_return entered;
    Ref result, failure;
    try {
        result = co_await body(std::move(entered), args...);
    } catch (py::error_already_set& raised) {
        raised.restore();
    } catch (...) {  // a C++ exception: as Python would see it
        detail::set_current_error();
    }
    if (result) {
        Ref exited = co_await try_await(detail::with_awaitable(exit.try_call(Py_None, Py_None, Py_None), "__aexit__"));
        co_return exited ? result : exited;
    }
    // The handler: `__aexit__` is called, awaited and its answer tested with the
    // body's exception handled; its own error leaves, or the body's again.
    failure = steal(PyErr_GetRaisedException());
    StatementTraceback traceback(failure);  // until `__aexit__` has been awaited and its answer tested
    Ref exiting = while_handling(failure, [&] {
        return detail::with_awaitable(try_call_exit(exit, failure), "__aexit__");
    });
    if (!exiting) co_return exiting;
    failure = steal(PyErr_GetRaisedException());  // set again once the handler's step was done
    Ref suppress = co_await try_await_handling(failure, std::move(exiting));
    if (!suppress) co_return suppress;
    int suppressed = while_handling(failure, [&] {
        int truth = PyObject_IsTrue(suppress.ptr());
        if (truth > 0) failure = Ref();
        return truth;
    });
    co_return suppressed > 0 ? py::none() : Ref();
}

}  // namespace vexa_core::binding

// Every coroutine body's parameters are checked: a body taking a `py::handle`, a
// `PyObject*` or a reference to a Python object does not compile.
template <class... A>
struct std::coroutine_traits<vexa_core::binding::Task, A...> {
    static_assert((vexa_core::binding::detail::frame_safe<A> && ...),
                  "a coroutine body takes its Python parameters as py::object by value: a py::handle, a PyObject* "
                  "or a reference dangles once the call returns");
    using promise_type = vexa_core::binding::Task::promise_type;
};
