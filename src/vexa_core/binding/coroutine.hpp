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
// A body on a request road follows the null-result protocol instead: `co_await
// try_await(x)` evaluates to x's result, or to a null object with x's exception
// set, and `co_return` of a null object with the Python error set ends the
// coroutine with that error; no C++ exception is thrown or caught.
//
// `co_await other(args...)` awaits another coroutine body directly (its `Task`);
// `co_await async_with(manager, body, args...)` is `async with manager as value:`.
#pragma once

#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/python.hpp"

#include <array>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

namespace vexa_core::binding {

// `co_await try_await(awaitable)`: the awaitable's result, or a null object with
// its exception set (also when it cannot be awaited).
struct TryAwait {
    Ref awaitable;
};
inline TryAwait try_await(py::handle awaitable) noexcept { return {hold(awaitable)}; }
inline TryAwait try_await(Ref&& awaitable) noexcept { return {std::move(awaitable)}; }

class Task {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct Awaiter {
        promise_type& promise;
        py::object iterator;  // null: nothing to drive, the outcome is settled
        bool throws = true;   // the outcome's exception is thrown, or set with a null result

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
// body's exception and may suppress it (the result is then None).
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

// What `__aenter__` (`method`) gave, refused as `async with` refuses what cannot be awaited.
py::object with_awaitable(py::object awaitable, const char* method);
// `__aexit__` called as `async with` calls it: what it gave, refused as above.
py::object aexit(py::handle exit, py::handle manager, py::error_already_set* error);

}  // namespace detail

template <class F, class... A>
Task async_with(py::object manager, F body, A... args) {
    py::handle type = type_of(manager);
    py::object exit = type.attr("__aexit__");
    py::object value = co_await detail::with_awaitable(call(type.attr("__aenter__"), manager), "__aenter__");
    std::optional<py::error_already_set> error;
    py::object result;
    try {
        result = co_await body(std::move(value), args...);
    } catch (py::error_already_set& raised) {
        error = std::move(raised);
    } catch (...) {  // a C++ exception: as Python would see it
        error = detail::current_error();
    }
    // `await __aexit__(...)` cannot stand in a handler: the outcome is settled first.
    py::object suppressed = co_await detail::aexit(exit, manager, error ? &*error : nullptr);
    if (error && !truthy(suppressed)) throw std::move(*error);
    co_return error ? py::none() : result;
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
