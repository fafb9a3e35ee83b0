#include "vexa_core/binding/coroutine.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/stack.hpp"

namespace vexa_core::binding {

// ---------------------------------------------------------------- the task

Task::promise_type::~promise_type() {
    Py_XDECREF(awaiting);
    Py_XDECREF(thrown);
    Py_XDECREF(handling);
}

namespace {

// A coroutine, or a generator that `types.coroutine` made one: awaited as it is.
bool is_coroutine(PyObject* object) noexcept {
    if (PyCoro_CheckExact(object)) return true;
    if (!PyGen_CheckExact(object)) return false;
    Ref code = steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(object))));
    Ref flags = try_attribute(code, "co_flags"_id);
    long value = flags ? PyLong_AsLong(flags.ptr()) : -1;
    if (value == -1) PyErr_Clear();  // (a code object's flags are an int)
    return value != -1 && (value & CO_ITERABLE_COROUTINE);
}

// The iterator that drives `awaitable`, as an `await` expression finds it, with
// the interpreter's errors: null with the Python error set when it cannot be
// awaited.
Ref awaited_iterator(PyObject* object) noexcept {
    if (is_coroutine(object)) {
        if (PyCoro_CheckExact(object)) {  // a coroutine suspended in another `await`
            Ref awaiting = try_attribute(object, "cr_await"_id);
            if (!awaiting) return {};
            if (!Py_IsNone(awaiting.ptr())) return try_raise(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        return hold(object);
    }
    unaryfunc getter = Py_TYPE(object)->tp_as_async ? Py_TYPE(object)->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(object)->tp_name);
        return {};
    }
    Ref iterator = steal(getter(object));
    if (!iterator) return {};
    if (is_coroutine(iterator.ptr())) return try_raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iterator.ptr())->tp_name);
        return {};
    }
    return iterator;
}

}  // namespace

Task::Awaiter Task::promise_type::await_transform(py::handle awaitable) {
    return Awaiter{*this, checked(awaited_iterator(awaitable.ptr()))};
}

Task::Awaiter Task::promise_type::await_transform(py::object&& awaitable) {
    Ref awaited = std::move(awaitable);
    return await_transform(py::handle(awaited));
}

// An awaitable that cannot be awaited settles the outcome at once: its error;
// so does a null one (a call that failed), with the error set now.
Task::Awaiter Task::promise_type::await_transform(TryAwait&& awaitable) noexcept {
    Ref awaited = std::move(awaitable.awaitable);
    Ref iterator = awaited ? awaited_iterator(awaited.ptr()) : Ref();
    if (!iterator) thrown = PyErr_GetRaisedException();
    return Awaiter{*this, std::move(iterator), false};
}

// The awaitable is found, and later driven, with the failure handled; the
// handler ends with the await.
Task::Awaiter Task::promise_type::await_transform(TryAwaitHandling&& awaitable) noexcept {
    Ref awaited = std::move(awaitable.awaitable);
    Ref iterator;
    {
        detail::Handling handled(awaitable.failure.ptr());
        iterator = awaited ? awaited_iterator(awaited.ptr()) : Ref();
        if (!iterator) thrown = PyErr_GetRaisedException();
    }
    Py_XSETREF(handling, awaitable.failure.release().ptr());
    return Awaiter{*this, std::move(iterator), false, true};
}

// Another body's Task is run by a coroutine object of its own, named after the
// function that awaits it.
Task::Awaiter Task::promise_type::await_transform(Task&& body) {
    PyObject* inner = wrap_coroutine(std::move(body), function ? function : Py_None);
    if (!inner) throw py::error_already_set();
    return Awaiter{*this, steal(inner)};
}

bool detail::find_async_manager(py::handle manager, SpecialMethod& enter, SpecialMethod& exit) noexcept {
    const char* missing = nullptr;
    int found = enter.find(manager, "__aenter__"_id);
    if (found == 0)
        missing = "";
    else if (found > 0 && (found = exit.find(manager, "__aexit__"_id)) == 0)
        missing = " (missed __aexit__ method)";
    if (missing)
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol%s",
                     Py_TYPE(manager.ptr())->tp_name, missing);
    return found > 0;
}

Ref detail::with_awaitable(Ref awaitable, const char* method) noexcept {
    if (!awaitable) return awaitable;
    PyTypeObject* type = Py_TYPE(awaitable.ptr());
    if (!is_coroutine(awaitable.ptr()) && !(type->tp_as_async && type->tp_as_async->am_await)) {
        PyErr_Format(PyExc_TypeError, "'async with' received an object from %s that does not implement __await__: %.100s",
                     method, type->tp_name);
        return {};
    }
    return awaitable;
}

py::object Task::Awaiter::await_resume() {
    if (handles) Py_CLEAR(promise.handling);
    if (promise.thrown) {
        PyErr_SetRaisedException(std::exchange(promise.thrown, nullptr));
        if (!throws) return {};
        throw py::error_already_set();
    }
    return std::move(promise.sent);
}

// ---------------------------------------------------------------- the coroutine object

namespace {

enum class State { created, suspended, running, finished };

// Where the close of a suspended coroutine stands that its caller's `await` asked
// for (see `coroutine_close`): none; asked, for the step that closes what the
// body awaits; begun, that done, the body waiting for the GeneratorExit it gets.
enum class Closing : unsigned char { none, asked, begun };

struct CoroutineObject {
    PyObject_HEAD
    Task::handle_type frame;
    PyObject* function;  // the coroutine function, for names and for the body's Scope
    State state;
    Closing closing;
};

PyTypeObject* type_object = nullptr;

CoroutineObject* as_coroutine(PyObject* object) { return reinterpret_cast<CoroutineObject*>(object); }

void finish(CoroutineObject* c) noexcept {
    c->state = State::finished;
    c->closing = Closing::none;
    if (c->frame) std::exchange(c->frame, {}).destroy();
}

// Sets `exception` as the error, as `raise exception` sets it (its context and
// traceback made as the interpreter makes them), for the caller to return its
// null result.
void set_raised(PyObject* exception) noexcept {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
}

// Takes the outcome of a send (or throw) into the awaited object, left in `*out`:
// a value it yields suspends the coroutine (true, `*out` kept); its end (a result
// or an error) is handed to the body at its `co_await` (false, `*out` cleared).
[[gnu::noinline]] bool settle(CoroutineObject* c, PySendResult status, PyObject** out) noexcept {
    Task::promise_type& promise = c->frame.promise();
    if (status == PYGEN_NEXT) {
        c->state = State::suspended;
        return true;
    }
    PyObject* value = std::exchange(*out, nullptr);
    Py_CLEAR(promise.awaiting);
    if (status == PYGEN_RETURN)
        promise.sent = steal(value);
    else
        promise.thrown = PyErr_GetRaisedException();
    return false;
}

// The end of the body: its result, or its error, with the frame destroyed.
[[gnu::noinline]] PySendResult ended(CoroutineObject* c, PyObject** out) noexcept {
    Task::promise_type& promise = c->frame.promise();
    std::exception_ptr error = promise.error;
    py::object result = std::move(promise.result);
    PyObject* raised = std::exchange(promise.thrown, nullptr);  // a null `co_return`'s error
    finish(c);
    if (raised && !error) {
        PyErr_SetRaisedException(raised);
        return PYGEN_ERROR;
    }
    Py_XDECREF(raised);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            detail::set_current_error();
        }
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Closes what the body awaits, as a coroutine's `close` or `throw(GeneratorExit)`
// closes what it awaits: -1 with the error of its `close` set.
int close_awaited(PyObject* awaited) noexcept {
    PyObject* close = nullptr;
    if (PyObject_GetOptionalAttr(awaited, "close"_id.ptr(), &close) < 0) PyErr_WriteUnraisable(awaited);
    if (!close) return 0;
    Ref done = steal(PyObject_CallNoArgs(close));
    Py_DECREF(close);
    return done ? 0 : -1;
}

// The outcome of `awaiting.throw(exception)`, as PyIter_Send reports one. For
// GeneratorExit, as a coroutine's own `throw`: the awaited is closed, and the
// body gets GeneratorExit at its await, or the error of that close. Another
// body awaited directly (`co_await other(...)`, `async_with`) is part of this
// one, as the rest of its statement: GeneratorExit is thrown into it too, so
// that its clean-up sees the one thrown in.
PySendResult throw_into(PyObject* awaiting, PyObject* exception, PyObject** out) noexcept {
    if (PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit) && !Py_IS_TYPE(awaiting, type_object)) {
        if (close_awaited(awaiting) == 0) PyErr_SetRaisedException(Py_NewRef(exception));
        return PYGEN_ERROR;
    }
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttrString(awaiting, "throw", &method) < 0) return PYGEN_ERROR;
    if (!method) {
        set_raised(exception);
        return PYGEN_ERROR;
    }
    PyObject* value = PyObject_CallOneArg(method, exception);
    Py_DECREF(method);
    if (value) {
        *out = value;
        return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    PyObject* stop = PyErr_GetRaisedException();
    *out = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    return *out ? PYGEN_RETURN : PYGEN_ERROR;
}

// `drive` for a body that awaits in a handler: its exception is the thread's
// handled one meanwhile, as a coroutine's handler is while it awaits.
[[gnu::noinline]] PySendResult drive_handling(Task::promise_type& promise, PyObject* value, PyObject* exception,
                                              PyObject** out) noexcept {
    detail::Handling handled(promise.handling);
    return exception ? throw_into(promise.awaiting, exception, out) : PyIter_Send(promise.awaiting, value, out);
}

// Sends `value`, or throws `exception`, into what the body awaits.
inline PySendResult drive(CoroutineObject* c, PyObject* value, PyObject* exception, PyObject** out) noexcept {
    Task::promise_type& promise = c->frame.promise();
    if (promise.handling) [[unlikely]]
        return drive_handling(promise, value, exception, out);
    return exception ? throw_into(promise.awaiting, exception, out) : PyIter_Send(promise.awaiting, value, out);
}

// Runs the body until it awaits something not yet done, or ends. This frame
// stays on the C stack under every awaited object it starts (a recursive host
// coroutine's next level), so it keeps nothing of its own: the awaited object's
// first value goes straight to `*out`.
[[gnu::noinline]] PySendResult resume(CoroutineObject* c, PyObject** out) noexcept {
    for (;;) {
        c->frame.resume();
        if (c->frame.done()) return ended(c, out);
        // The body awaits a new awaitable: start it.
        PySendResult status = drive(c, Py_None, nullptr, out);
        if (settle(c, status, out)) return PYGEN_NEXT;
    }
}

PyObject* coroutine_close(PyObject* self, PyObject*);

// The step of a suspended coroutine whose close was asked for (see
// `coroutine_close`). Asked: the close goes on to what the body awaits. Another
// body awaited directly is part of this one: its close is asked for in turn.
// Anything else is closed, as the `await` that asked closes what it awaits, and
// this body's close has begun. Either way the body stays suspended (`*out`
// None). Begun: the body gets at its `co_await` the error of that close, or
// else the exception thrown in (the GeneratorExit its trampoline hands on), or
// else a new GeneratorExit, and runs.
[[gnu::noinline]] PySendResult close_on(CoroutineObject* c, PyObject* exception, PyObject** out) noexcept {
    Task::promise_type& promise = c->frame.promise();
    bool begun = c->closing == Closing::begun;
    c->closing = Closing::none;
    if (begun) {
        if (!promise.thrown && exception) promise.thrown = Py_NewRef(exception);
        if (!promise.thrown) {
            PyErr_SetNone(PyExc_GeneratorExit);
            promise.thrown = PyErr_GetRaisedException();
        }
        return resume(c, out);
    }
    if (Py_IS_TYPE(promise.awaiting, type_object)) {
        *out = coroutine_close(promise.awaiting, nullptr);
        if (*out) {
            c->state = State::suspended;
            return PYGEN_RETURN;
        }
        settle(c, PYGEN_ERROR, out);  // its close could not begin: this body gets that error
    } else {
        settle(c, drive(c, nullptr, exception, out), out);  // a GeneratorExit: closes, never yields
        if (promise.thrown == exception) Py_CLEAR(promise.thrown);  // closed: the body's GeneratorExit comes later
    }
    c->closing = Closing::begun;
    c->state = State::suspended;
    *out = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// The coroutine whose close has begun: this one, or another body that it awaits
// directly (see `close_on`); null when none has.
CoroutineObject* closing_body(CoroutineObject* c) noexcept {
    while (c->state == State::suspended) {
        if (c->closing == Closing::begun) return c;
        PyObject* awaited = c->frame.promise().awaiting;
        if (!awaited || !Py_IS_TYPE(awaited, type_object)) return nullptr;
        c = as_coroutine(awaited);
    }
    return nullptr;
}

// A suspended coroutine's step: the value or exception goes to what it awaits.
[[gnu::noinline]] PySendResult send_on(CoroutineObject* c, PyObject* value, PyObject* exception, PyObject** out) noexcept {
    c->state = State::running;
    if (c->closing != Closing::none) [[unlikely]]
        return close_on(c, exception, out);
    PySendResult status = drive(c, value, exception, out);
    if (settle(c, status, out)) return PYGEN_NEXT;
    return resume(c, out);
}

// One step: send `value`, or throw `exception`, into the coroutine. It goes on to
// the body by tail calls, so that its frame does not stay under the body (out of
// line, so that its callers' frames hold only their result).
[[gnu::noinline]] PySendResult step(CoroutineObject* c, PyObject* value, PyObject* exception, PyObject** out) noexcept {
    *out = nullptr;
    // The body may run the host's code, which may call the library again: the C
    // stack left is checked first. A coroutine that cannot start is done, as
    // Python's own; a suspended one stays suspended.
    bool resumes = c->state == State::created || c->state == State::suspended;
    if (resumes && !ThreadStack::current().room_for_tail_call()) [[unlikely]] {
        if (c->state == State::created) finish(c);
        no_room_for_call();
        return PYGEN_ERROR;
    }
    switch (c->state) {
    case State::running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::finished:
        if (exception)
            set_raised(exception);
        else
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case State::created:
        if (exception) {
            finish(c);
            set_raised(exception);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->state = State::running;
        return resume(c, out);
    case State::suspended:
        break;
    }
    return send_on(c, value, exception, out);
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out) noexcept {
    return step(as_coroutine(self), value, nullptr, out);
}

// `StopIteration(value)` as a generator's return raises it.
PyObject* stop_iteration(PyObject* value) noexcept {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    Py_DECREF(value);
    return nullptr;
}

PyObject* finish_step(PySendResult status, PyObject* result) {
    return status == PYGEN_RETURN ? stop_iteration(result) : result;
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult status = step(as_coroutine(self), value, nullptr, &result);
    return finish_step(status, result);
}

// `next()`, as `await` drives the coroutine: an end with None raises no StopIteration.
PyObject* coroutine_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult status = step(as_coroutine(self), Py_None, nullptr, &result);
    if (status == PYGEN_RETURN && Py_IsNone(result)) {
        Py_DECREF(result);
        return nullptr;
    }
    return finish_step(status, result);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (!Py_IsNone(traceback) && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    py::object exception;
    if (PyExceptionInstance_Check(type)) {
        exception = hold(type);
    } else if (PyExceptionClass_Check(type)) {
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)))
            exception = hold(value);
        else
            exception = steal(value == Py_None ? PyObject_CallNoArgs(type)
                                                                            : PyObject_CallOneArg(type, value));
        if (!exception) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (!Py_IsNone(traceback) && PyException_SetTraceback(exception.ptr(), traceback) < 0) return nullptr;
    PyObject* result = nullptr;
    PySendResult status = step(as_coroutine(self), nullptr, exception.ptr(), &result);
    return finish_step(status, result);
}

// Closes the coroutine now, as a coroutine's own `close` does: a suspended body
// gets GeneratorExit at its await (its close begun first, unless it has been)
// and runs its clean-up; an error the clean-up raises reaches the caller, and a
// body that awaits again is left suspended.
PyObject* close_now(CoroutineObject* c) noexcept {
    if (c->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->state != State::suspended) {
        finish(c);
        Py_RETURN_NONE;
    }
    if (!closing_body(c)) {
        Ref begun = steal(coroutine_close(reinterpret_cast<PyObject*>(c), nullptr));
        if (!begun) return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult status = step(c, Py_None, nullptr, &result);
    if (status == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) return result;
    if (!PyErr_ExceptionMatches(PyExc_GeneratorExit)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// `close()`, as the interpreter's `await` calls it when the coroutine that
// awaits this one (its trampoline) is closed or has GeneratorExit thrown in:
// what the body awaits is closed, and the body waits, suspended, for that
// GeneratorExit, which the interpreter raises in the trampoline and the
// trampoline hands on (`_take_exit`), so that the body's clean-up sees the one
// thrown in, as an `async def`'s does. An error of closing what it awaits is
// what the body gets instead, as in Python. A running coroutine refuses; one not
// started, or done, is done. (Called from elsewhere, through `cr_await`, it
// also leaves the body suspended: the body's next step gives it GeneratorExit.)
PyObject* coroutine_close(PyObject* self, PyObject*) {
    CoroutineObject* c = as_coroutine(self);
    if (c->state != State::suspended) return close_now(c);
    if (closing_body(c)) Py_RETURN_NONE;  // under way
    c->closing = Closing::asked;
    PyErr_SetNone(PyExc_GeneratorExit);
    Ref exit = steal(PyErr_GetRaisedException());
    PyObject* result = nullptr;
    if (step(c, nullptr, exit.ptr(), &result) == PYGEN_ERROR) {  // no room to run it: left as it was
        c->closing = Closing::none;
        return nullptr;
    }
    return result;
}

// `_take_exit(exit)`, for the trampoline, to which the interpreter raises the
// GeneratorExit `exit` once it has closed this coroutine: true when its body's
// close has begun (the body gets `exit` at its next step, unless closing what
// it awaited failed); false when the GeneratorExit is the body's own.
PyObject* coroutine_take_exit(PyObject* self, PyObject* exit) noexcept {
    CoroutineObject* c = as_coroutine(self);
    if (!PyExceptionInstance_Check(exit)) {
        PyErr_Format(PyExc_TypeError, "_take_exit() takes an exception, not %.100s", Py_TYPE(exit)->tp_name);
        return nullptr;
    }
    CoroutineObject* closing = closing_body(c);
    if (!closing) Py_RETURN_FALSE;
    Task::promise_type& promise = closing->frame.promise();
    if (!promise.thrown) promise.thrown = Py_NewRef(exit);
    Py_RETURN_TRUE;
}

PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

// A coroutine dropped while it awaits is closed, as Python's own are. One never
// started ends silently: the host's coroutine that holds it warns, in its name.
//
// One that the collector finalizes (holding a reference to it meanwhile, where
// the release of the last one leaves one only) is garbage together with what
// awaits it, the host's coroutine or the body that awaits it directly, whose
// own finalizer closes it, as the interpreter closes what a coroutine awaits.
// Closing it here first could drop the last reference to that awaiting
// coroutine halfway through (when only what this one awaits still refers to
// it), whose finalizer would then find this one running.
void coroutine_finalize(PyObject* self) {
    if (as_coroutine(self)->state == State::finished || Py_REFCNT(self) > 1) return;
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* closed = close_now(as_coroutine(self));
    if (!closed) PyErr_WriteUnraisable(self);
    Py_XDECREF(closed);
    PyErr_SetRaisedException(saved);
}

// The frame's Python references: its parameters, the awaitable it drives and the
// values in flight. (A parameter moved from is null, and is skipped.)
int coroutine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    CoroutineObject* c = as_coroutine(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->function);
    if (c->frame && c->state != State::running) {
        Task::promise_type& promise = c->frame.promise();
        for (size_t i = 0; i < promise.parameter_count; ++i) Py_VISIT(promise.parameters[i]->ptr());
        for (const py::handle* parameter : promise.more_parameters) Py_VISIT(parameter->ptr());
        Py_VISIT(promise.awaiting);
        Py_VISIT(promise.sent.ptr());
        Py_VISIT(promise.thrown);
        Py_VISIT(promise.result.ptr());
        Py_VISIT(promise.handling);
    }
    return 0;
}

// Breaks a cycle through the frame: destroying it releases everything it holds.
int coroutine_clear(PyObject* self) noexcept {
    CoroutineObject* c = as_coroutine(self);
    if (c->state != State::running) finish(c);
    return 0;
}

void coroutine_dealloc(PyObject* self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    CoroutineObject* c = as_coroutine(self);
    if (c->frame) c->frame.destroy();
    Py_CLEAR(c->function);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* self) noexcept {
    PyObject* name = PyObject_GetAttrString(as_coroutine(self)->function, "__qualname__");
    if (!name) return nullptr;
    PyObject* repr = PyUnicode_FromFormat("<coroutine object %S at %p>", name, self);
    Py_DECREF(name);
    return repr;
}

PyObject* get_name(PyObject* self, void* attribute) noexcept {
    return PyObject_GetAttrString(as_coroutine(self)->function, static_cast<const char*>(attribute));
}

PyObject* get_running(PyObject* self, void*) noexcept { return PyBool_FromLong(as_coroutine(self)->state == State::running); }

PyObject* get_awaiting(PyObject* self, void*) noexcept {
    CoroutineObject* c = as_coroutine(self);
    PyObject* awaiting = c->frame && c->state == State::suspended ? c->frame.promise().awaiting : nullptr;
    return Py_NewRef(awaiting ? awaiting : Py_None);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(value)\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"_take_exit", coroutine_take_exit, METH_O,
     "_take_exit(exit) -> whether the body, its close begun, takes GeneratorExit exit at its next step."},
    {},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_name, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_awaiting, nullptr, nullptr, nullptr},
    {},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    "vexa_core._coroutine",
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

}  // namespace

PyTypeObject* coroutine_type() {
    if (!type_object) {
        type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coroutine_spec));
        if (!type_object) throw py::error_already_set();
    }
    return type_object;
}

PyObject* wrap_coroutine(Task&& task, PyObject* function) {
    PyTypeObject* type = coroutine_type();
    auto* c = reinterpret_cast<CoroutineObject*>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    new (&c->frame) Task::handle_type(task.release());
    c->function = Py_NewRef(function);
    c->frame.promise().function = function;
    c->state = State::created;
    c->closing = Closing::none;
    return reinterpret_cast<PyObject*>(c);
}

}  // namespace vexa_core::binding
