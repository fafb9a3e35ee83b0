#include "vexa_core/binding/python.hpp"

#include <pybind11/detail/exception_translation.h>

#include <optional>

#include <alloca.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexa_core::binding {

bool truthy(py::handle value) { return checked(PyObject_IsTrue(value.ptr())); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

bool contains(py::handle container, py::handle item) { return checked(PySequence_Contains(container.ptr(), item.ptr())); }

bool is_instance(py::handle object, py::handle cls) { return checked(PyObject_IsInstance(object.ptr(), cls.ptr())); }

bool is_common_builtin(py::handle object) noexcept {
    PyTypeObject* type = Py_TYPE(object.ptr());
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type || type == Py_TYPE(Py_None);
}

int try_is_instance(PyObject* object, PyTypeObject* cls) {
    if (PyObject_TypeCheck(object, cls)) return 1;
    // isinstance also asks the object for `__class__`, which any other object may
    // answer as it likes; a common built-in's is its own type, refused above.
    if (is_common_builtin(object)) return 0;
    return PyObject_IsInstance(object, reinterpret_cast<PyObject*>(cls));
}

bool is_subclass(py::handle cls, py::handle base) { return checked(PyObject_IsSubclass(cls.ptr(), base.ptr())); }

py::object attribute_or(py::handle object, py::handle name, py::handle fallback) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    return found ? steal(found) : hold(fallback);
}

bool has_attribute(py::handle object, py::handle name) {
    return checked(PyObject_HasAttrWithError(object.ptr(), name.ptr())) == 1;
}

py::handle type_of(py::handle object) { return reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())); }

py::object super(py::handle cls, py::handle object) {
    return call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, object);
}

py::object try_call_super_with(py::handle owner, py::handle object, py::handle name, py::handle args, py::handle kwargs) {
    PyObject* found = nullptr;
    bool unbound = false;
    if (detail::super_attribute(owner.ptr(), object.ptr(), name.ptr(), &found, &unbound) < 0) return {};
    py::object method = steal(found);
    return steal(unbound ? detail::call_prepended(found, object.ptr(), args.ptr(), kwargs.ptr())
                                                     : PyObject_Call(found, args.ptr(), kwargs.ptr()));
}

Ref try_dict_get(py::handle mapping, py::handle key) {
    if (!PyDict_CheckExact(mapping.ptr())) return try_call_method(mapping, "get"_id, key);
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) return {};
    return value ? steal(value) : py::none();
}

py::list dict_values(py::handle mapping) {
    PyObject* values = PyDict_CheckExact(mapping.ptr()) ? PyDict_Values(mapping.ptr())
                                                        : PySequence_List(call_method(mapping, "values"_id).ptr());
    if (!values) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

int try_unpack(PyObject* sequence, Ref* out, int count) noexcept {
    Ref iterator = steal(PyObject_GetIter(sequence));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(sequence)->tp_name);
        }
        return -1;
    }
    auto fail = [&] {
        for (int i = 0; i < count; ++i) out[i] = {};
        return -1;
    };
    for (int i = 0; i < count; ++i) {
        out[i] = steal(PyIter_Next(iterator.ptr()));
        if (out[i]) continue;
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
        return fail();
    }
    Ref extra = steal(PyIter_Next(iterator.ptr()));
    if (extra) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
    return PyErr_Occurred() ? fail() : 0;
}

std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    Ref first, second;
    checked(try_unpack_pair(pair.ptr(), first, second));
    return {std::move(first), std::move(second)};
}

Ref try_fstring(std::initializer_list<Piece> pieces) noexcept {
    Ref parts = steal(PyList_New(0));
    if (!parts) return {};
    for (const Piece& piece : pieces) {
        Ref part = steal(piece.literal                        ? PyUnicode_FromString(piece.literal)
                         : PyUnicode_CheckExact(piece.object) ? Py_NewRef(piece.object)
                                                              : PyObject_Format(piece.object, nullptr));
        if (!part || PyList_Append(parts.ptr(), part.ptr()) < 0) return {};
    }
    Ref empty = steal(PyUnicode_FromStringAndSize("", 0));
    return empty ? steal(PyUnicode_Join(empty.ptr(), parts.ptr())) : Ref();
}

namespace {
constinit detail::Constant* constants = nullptr;  // linked while the shared object loads
}  // namespace

void detail::register_constant(Constant& constant) noexcept {
    constant.next = constants;
    constants = &constant;
}

bool make_constants() noexcept {
    for (detail::Constant* constant = constants; constant; constant = constant->next)
        if (!constant->make()) return false;
    return true;
}

detail::Handling::Handling(PyObject* exception) noexcept : previous_(PyErr_GetHandledException()) {
    if (previous_ == Py_None) Py_CLEAR(previous_);
    // With the current slot emptied, the handled exception is an outer frame's:
    // if it is still `previous_`, the current slot held none of its own.
    own_ = false;
    if (previous_) {
        PyErr_SetHandledException(nullptr);
        PyObject* outer = PyErr_GetHandledException();
        own_ = outer != previous_;
        Py_XDECREF(outer);
    }
    PyErr_SetHandledException(exception);
}

detail::Handling::~Handling() {
    PyErr_SetHandledException(own_ ? previous_ : nullptr);
    Py_XDECREF(previous_);
}

bool clear_exception() noexcept {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

void detail::set_current_error() noexcept {
    try {
        py::detail::try_translate_exceptions();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "a C++ exception could not be turned into a Python error");
    }
}

void detail::discard_current_error(const char* context) noexcept {
    set_current_error();
    PyObject* raised = PyErr_GetRaisedException();
    Ref where = steal(PyUnicode_FromString(context));
    if (!where) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    PyErr_WriteUnraisable(where.ptr());
}

py::error_already_set detail::current_error() {
    set_current_error();
    return py::error_already_set();
}

int SpecialMethod::find(py::handle object, py::handle name) noexcept {
    PyObject* found = nullptr;
    int present = detail::special_attribute(object.ptr(), name.ptr(), &found, &unbound_);
    method_ = steal(found);
    self_ = present > 0 ? hold(object) : Ref();
    return present;
}

namespace {

// Finds the special method `name` of a context manager; false with the error
// set, a TypeError worded as the statement words it when its type has none.
bool find_special(SpecialMethod& method, py::handle manager, py::handle name, const char* missing) noexcept {
    int found = method.find(manager, name);
    if (found == 0)
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     Py_TYPE(manager.ptr())->tp_name, missing);
    return found > 0;
}

bool find_exit(SpecialMethod& exit, py::handle manager) noexcept {
    return find_special(exit, manager, "__exit__"_id, " (missed __exit__ method)");
}

// `__exit__(type, failure, traceback)` and the truth of its answer, in the
// handler of `failure`: 1 when it suppressed `failure` (then null), else -1.
int exit_raising(const SpecialMethod& exit, Ref& failure) noexcept {
    StatementTraceback traceback(failure);
    Ref suppress = try_call_exit(exit, failure);
    int truth = suppress ? PyObject_IsTrue(suppress.ptr()) : -1;
    if (truth <= 0) return -1;
    failure = Ref();
    return 1;
}

// A block whose failure left no exception: a SystemError in its place; -1.
int failed_without_exception() noexcept {
    PyErr_SetString(PyExc_SystemError, "a with-block failed without an exception");
    return -1;
}

}  // namespace

Ref try_call_exit(const SpecialMethod& exit, py::handle failure) noexcept {
    Ref traceback = steal(PyException_GetTraceback(failure.ptr()));
    return exit.try_call(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure,
                         traceback ? py::handle(traceback) : py::handle(Py_None));
}

StatementTraceback::StatementTraceback(py::handle failure) noexcept
    : failure_(hold(failure)), before_(steal(PyException_GetTraceback(failure.ptr()))) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) return;
    // PyTraceBack_Here extends the traceback of the exception being raised.
    PyErr_SetRaisedException(Py_NewRef(failure.ptr()));
    int made = PyTraceBack_Here(frame);
    Ref raised = steal(PyErr_GetRaisedException());  // the failure, or the MemoryError of a traceback not made
    if (made == 0) statement_ = steal(PyException_GetTraceback(failure.ptr()));
}

StatementTraceback::~StatementTraceback() {
    if (!statement_) return;
    Ref now = steal(PyException_GetTraceback(failure_.ptr()));
    if (now.ptr() == statement_.ptr()) PyException_SetTraceback(failure_.ptr(), before_ ? before_.ptr() : Py_None);
}

Ref try_enter(py::handle manager, SpecialMethod& exit) noexcept {
    SpecialMethod enter;
    if (!find_special(enter, manager, "__enter__"_id, "") || !find_exit(exit, manager)) return {};
    return enter.try_call();
}

bool try_exit(const SpecialMethod& exit) noexcept { return bool(exit.try_call(Py_None, Py_None, Py_None)); }

int try_exit(const SpecialMethod& exit, Ref& failure) noexcept {
    if (!failure) return failed_without_exception();
    return while_handling(failure, [&] { return exit_raising(exit, failure); });
}

bool try_exit(py::handle manager) noexcept {
    SpecialMethod exit;
    return find_exit(exit, manager) && try_exit(exit);
}

int try_exit(py::handle manager, Ref& failure) noexcept {
    if (!failure) return failed_without_exception();
    return while_handling(failure, [&] {
        SpecialMethod exit;
        return find_exit(exit, manager) ? exit_raising(exit, failure) : -1;
    });
}

py::object detail::exit_with(const SpecialMethod& exit, py::object result) noexcept {
    if (result) return try_exit(exit) ? std::move(result) : py::object();
    if (!PyErr_Occurred()) failed_without_exception();
    Ref error = steal(PyErr_GetRaisedException());
    return try_exit(exit, error) > 0 ? py::none() : py::object();
}

void with(py::handle manager, const std::function<void(py::object)>& body) {
    SpecialMethod exit;
    py::object value = checked(try_enter(manager, exit));
    py::object result;
    try {
        body(std::move(value));
        result = py::none();
    } catch (py::error_already_set& raised) {
        raised.restore();
    } catch (...) {  // a C++ exception: as Python would see it
        detail::set_current_error();
    }
    checked(detail::exit_with(exit, std::move(result)));
}

LockGuard::LockGuard(py::handle lock) : lock_(hold(lock)) {
    call_method(lock_, "acquire"_id);  // waits with the GIL released
}

LockGuard::~LockGuard() {
    PyObject* released = PyObject_CallMethodNoArgs(lock_.ptr(), "release"_id.ptr());
    if (!released) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(released);
}

py::object typevar(const char* name, py::handle bound) {
    py::object TypeVar = py::module_::import("typing").attr("TypeVar");
    return bound ? TypeVar(name, py::arg("bound") = bound) : TypeVar(name);
}

namespace {

// How far below a checked frame of the main thread its stack is mapped (besides
// the margin), and so how much deeper the next check of its limit comes.
constexpr uintptr_t main_stack_step = 16 * 1024;

// The main thread's `ulimit -s` as it is now (0 when it cannot be read).
uintptr_t stack_limit() noexcept {
    rlimit limit{};
    return getrlimit(RLIMIT_STACK, &limit) == 0 ? uintptr_t(limit.rlim_cur) : 0;
}

// Writes to every page of the calling thread's stack from this frame down to
// `bottom`, so that the kernel maps them: it never takes mapped stack back.
[[gnu::noinline]] void map_stack_down_to(uintptr_t bottom) noexcept {
    constexpr uintptr_t own_frame = 1024;  // this frame lies below its address, and the area below the frame
    auto top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (top <= bottom + own_frame || top - bottom > 4 * (main_stack_step + ThreadStack::margin)) return;
    size_t size = top - bottom - own_frame;
    auto* area = static_cast<volatile char*>(alloca(size));
    for (size_t offset = 0; offset < size; offset += 4096) area[size - 1 - offset] = 0;
    area[0] = 0;
}

}  // namespace

bool ThreadStack::check(uintptr_t here, bool entry) noexcept {
    if (!high || (main && stack_limit() != limit)) read_bounds();
    // Another stack: above the thread's, or below the lowest bound it ever had. A
    // frame of its own below the bound of a lower limit has no room left.
    if (here > high || here < std::min(low, widest)) return true;
    uintptr_t needed = entry ? room : margin;
    if (here < low + needed) return false;
    if (!main) return true;  // (not reached once the bounds are read: the floors answer)
    uintptr_t lowest = std::max(here - std::min(here, main_stack_step), low + needed);
    // The library's own frames below the bound (the margin) are mapped; the host's
    // room below them grows on demand, as the stack of plain Python code does.
    map_stack_down_to(lowest - margin);
    (entry ? floor : level_floor) = lowest;
    return true;
}

PyObject* no_room_for_call() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
}

// Read again when the main thread's limit changed: the floors stay, for the stack
// above it is mapped whatever the limit.
void ThreadStack::read_bounds() noexcept {
    uintptr_t checked = floor, level_checked = level_floor;
    low = 0;
    high = UINTPTR_MAX;  // unknown bounds: no address is below the floors
    floor = level_floor = 0;
#if defined(__linux__)
    main = getpid() == pid_t(syscall(SYS_gettid));
    if (main) limit = stack_limit();
    // The main thread's answer is its `ulimit -s` (what the kernel lets it grow
    // to), less what lies above the process's first frame.
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0 && size > 0) {
        low = reinterpret_cast<uintptr_t>(address);
        high = low + size;
        // A quarter of the stack and at least the least room for a host's code,
        // with the margin; at most half of a small thread's stack.
        room = std::min(std::max(uintptr_t(size) / 4, least_host_room) + margin, uintptr_t(size) / 2);
        floor = main ? checked : low + room;
        level_floor = main ? level_checked : low + margin;
        widest = std::min(widest, low);
    }
    pthread_attr_destroy(&attributes);
#endif
}

bool CallDepth::enter_counted() noexcept {
    // The Python frames under the call: from its caller's back to the caller of
    // the counted call it runs in, whose count is kept; or all of them.
    PyFrameObject* caller = PyEval_GetFrame();  // borrowed: the running frame
    const Counted* known = counted_size ? &counted[counted_size - 1] : nullptr;
    int frames = 0;
    Ref held;  // the frame reached, while the walk goes on from it
    for (PyFrameObject* frame = caller; frame;) {
        if (known && frame == known->frame) {
            frames += known->frames;
            break;
        }
        ++frames;
        PyFrameObject* back = PyFrame_GetBack(frame);
        if (!back && PyErr_Occurred()) return false;  // no memory for a frame object
        held = steal(reinterpret_cast<PyObject*>(back));
        frame = back;
    }
    if (frames + calls + 1 > Py_GetRecursionLimit()) {
        no_room_for_call();
        return false;
    }
    if (counted_size == counted_capacity) {
        int capacity = counted_capacity ? 2 * counted_capacity : 64;
        auto* grown = static_cast<Counted*>(PyMem_RawRealloc(counted, size_t(capacity) * sizeof(Counted)));
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        counted = grown;
        counted_capacity = capacity;
    }
    counted[counted_size++] = {caller, frames};
    return true;
}

// The counted calls beyond those still in progress are given up: the one that
// ended, and any that a host left on another stack it switched away from.
void CallDepth::leave_counted() noexcept {
    counted_size = std::max(0, std::min(counted_size, calls - counted_from));
    if (counted_size == 0) {
        PyMem_RawFree(counted);
        counted = nullptr;
        counted_capacity = 0;
    }
}

CallDepth* CallDepth::made(ThreadStack& thread, int status, PyObject* found) noexcept {
    Py_XDECREF(found);  // another thread's count, or a value that a host stored there
    if (status < 0) return nullptr;
    auto* depth = reinterpret_cast<CallDepth*>(type->tp_alloc(type, 0));  // zeroed
    if (!depth) return nullptr;
    depth->thread = &thread;
    PyObject* token = PyContextVar_Set(variable, reinterpret_cast<PyObject*>(depth));
    if (!token) {
        Py_DECREF(reinterpret_cast<PyObject*>(depth));
        return nullptr;
    }
    Py_DECREF(token);
    return depth;
}

namespace {

void call_depth_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyMem_RawFree(reinterpret_cast<CallDepth*>(self)->counted);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot call_depth_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(call_depth_dealloc)},
    {Py_tp_doc, const_cast<char*>("The library's function calls in progress in one flow of control.")},
    {0, nullptr},
};

PyType_Spec call_depth_spec = {
    "vexa_core.CallsInProgress",
    sizeof(CallDepth),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    call_depth_slots,
};

// The count's type and its context variable, made with the interned names.
bool make_call_depth() noexcept {
    if (!CallDepth::type &&
        !(CallDepth::type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&call_depth_spec))))
        return false;
    return CallDepth::variable || (CallDepth::variable = PyContextVar_New("vexa_core.calls_in_progress", nullptr));
}

detail::Constant call_depth_constant{make_call_depth, nullptr};
[[maybe_unused]] const bool call_depth_registered = (detail::register_constant(call_depth_constant), true);

}  // namespace

void raise(py::handle error, const std::string& message) {
    PyErr_SetObject(error.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise(py::handle error, Ref message) {
    if (message) try_raise(error, message);
    throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, py::handle error, const std::string& message) {
    py::raise_from(cause, error.ptr(), message.c_str());
    throw py::error_already_set();
}

}  // namespace vexa_core::binding
