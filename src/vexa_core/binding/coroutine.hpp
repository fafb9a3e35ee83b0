// Coroutine functions written as C++20 coroutines.
//
// A body that returns `Task` is a coroutine: calling its `_function` creates a
// `_coroutine` object (a `collections.abc.Coroutine`) and runs nothing; the event
// loop drives it with `send`/`throw`/`close`. Inside the body, `co_await x` awaits
// any Python awaitable and evaluates to its result, or throws
// `py::error_already_set` with the awaitable's exception; `co_return value` ends it.
//
// Bodies take their parameters by value (`py::object`): the frame outlives the call.
#pragma once

#include "vexa_core/binding/function.hpp"

#include <coroutine>
#include <exception>

namespace vexa_core::binding {

class Task {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct Awaiter {
        promise_type& promise;
        py::object iterator;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) noexcept { promise.awaiting = iterator.release().ptr(); }
        py::object await_resume();
    };

    struct promise_type {
        py::object result;         // what `co_return` gave
        std::exception_ptr error;  // what escaped the body
        PyObject* awaiting = nullptr;  // iterator of the awaitable being driven (owned)
        py::object sent;               // what the pending `co_await` evaluates to ...
        PyObject* thrown = nullptr;    // ... or the exception it raises (owned)

        ~promise_type();
        Task get_return_object() { return Task(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object value) { result = std::move(value); }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        Awaiter await_transform(py::handle awaitable);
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

// The `_coroutine` object that runs `task` for `function`.
PyObject* wrap_coroutine(Task&& task, PyObject* function);

// The `_coroutine` type; made (and registered as a Coroutine) when first needed.
PyTypeObject* coroutine_type();

}  // namespace vexa_core::binding
