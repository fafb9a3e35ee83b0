#include "vexa_core/binding/stack.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <algorithm>

#include <alloca.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexa_core::binding {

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

}  // namespace vexa_core::binding
