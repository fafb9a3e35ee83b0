// The C stack and the recursion limit: `ThreadStack` (how much of the calling
// thread's stack is left), `CallDepth` (the library's calls in progress, counted
// against the recursion limit) and `RecursionLevel` (one level of a native
// recursion).
#pragma once

#include <Python.h>

#include <cstdint>

namespace vexa_core::binding {

// The C stack of the calling thread: how much is left below the calling frame.
// Every native entry that can run a host's code asks it before going deeper (a
// `_function`'s call, a step of a `_coroutine`), and so does every level of a
// native recursion (`RecursionLevel`), so that a host that calls the library
// again and again from its own code, in a thread with a small stack, ends in
// RecursionError rather than in a crash.
//
// An entry goes on only where a quarter of the thread's stack, and never less
// than 64 KiB, is still free below it, besides the margin that the library's own
// frames of the call take: host code that needs up to that much at each level of
// a chain of calls that comes back into the library ends in RecursionError or a
// result. In a thread whose whole stack is too small for that (under 160 KiB), an entry needs
// half of the stack free, so that the library stays usable near the top of such
// a thread (a 64 KiB thread keeps 32 KiB for each entry). A level of a native
// recursion needs the margin alone: it runs CPython's functions and, through
// them, small pieces of host code (an `__eq__`, a `__hash__`, a `__str__`), and
// keeps a deep walk as deep as a Python one goes in a small thread.
//
// The question costs a comparison of the frame's address with a bound kept per
// thread; only a frame below that bound asks more (`check`, out of line). A
// thread other than the main one has a stack of fixed size, so its bounds are
// its lowest address plus what an entry or a level needs, read once. The main
// thread's stack grows on demand up to `ulimit -s`, which a host may lower while
// it runs: there a bound is the lowest frame checked so far, a frame below it
// reads the limit again (one system call per 16 KiB of new depth), and each
// check maps the margin below its frame for good (the kernel never takes mapped
// stack back), so that a later, lower limit cannot fault the library's frames
// above that bound; the host's room below them grows on demand, as plain Python's
// stack does. A frame below the bound of a limit lowered under the stack already
// in use has no room left.
struct ThreadStack {
    // Room left below a frame for the library's own work before the next check:
    // CPython's functions, and through them a host's small Python code (an
    // `__eq__`, a `__hash__`, a property) with the C frames that code needs. The
    // sanitizer build's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)  // GCC and Clang
    static constexpr uintptr_t margin = 32 * 1024;
#else
    static constexpr uintptr_t margin = 16 * 1024;
#endif
    // The least room that an entry leaves a host's code, beyond the margin, in a
    // thread that has twice as much stack.
    static constexpr uintptr_t least_host_room = 64 * 1024;

    uintptr_t floor = UINTPTR_MAX;        // a frame at or above it has an entry's room; the first check sets it
    uintptr_t level_floor = UINTPTR_MAX;  // a frame at or above it has a level's room (the margin)
    uintptr_t room = 0;                   // the free stack an entry needs (see above), once the bounds are read
    uintptr_t low = 0;                    // the lowest address of the stack
    uintptr_t high = 0;             // its highest, 0 until the bounds are read
    uintptr_t widest = UINTPTR_MAX; // the main thread's lowest bound under any limit read: its own stack above it
    uintptr_t limit = 0;            // the main thread's `ulimit -s` the bounds were read under
    bool main = false;              // the main thread's stack, which grows up to that limit

    static ThreadStack& current() noexcept {
        thread_local ThreadStack stack;
        ThreadStack* found = &stack;
        asm("" : "+r"(found));  // kept where it is used, not looked up again (a call in a shared object)
        return *found;
    }

    // Whether a frame at `here` leaves an entry's room free (`has_room`) or a
    // level's (`has_level_room`). An address outside the thread's stack (a stack
    // the host switched to, as coroutine libraries do) or bounds that could not be
    // read leave only the recursion limit to count.
    bool has_room(uintptr_t here) noexcept { return here >= floor || check(here, true); }
    bool has_level_room(uintptr_t here) noexcept { return here >= level_floor || check(here, false); }

    // `has_room` for the calling frame, by the frame's address: for an entry that
    // goes on by a tail call, where a local whose address is taken would keep the
    // frame under the callee.
    [[gnu::always_inline]] bool room_for_tail_call() noexcept {
        return has_room(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    }

    // `has_level_room` for the calling frame.
    [[gnu::always_inline]] bool level_room_here() noexcept {
#if defined(__SANITIZE_ADDRESS__)
        // An instrumented frame's locals may live on the sanitizer's own heap.
        return has_level_room(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
#else
        char local = 0;  // its address: where the caller's frame is (no frame pointer needed)
        return has_level_room(reinterpret_cast<uintptr_t>(&local));
#endif
    }

private:
    [[gnu::noinline, gnu::cold]] bool check(uintptr_t here, bool entry) noexcept;
    void read_bounds() noexcept;
};

// The library's function calls in progress in one flow of control, each counted
// as the Python function it stands for counts against the recursion limit: with
// the Python frames under it and the library's other calls in progress there, so
// that host code that calls the library again (a service factory that injects
// again, a plugin whose `__init__` registers a plugin) ends in RecursionError at
// the depth where the same chain of calls ends in plain Python, and leaves the
// host's code at every level the C stack that the recursion limit leaves it. A coroutine step
// is not counted: its coroutine's own frame (the trampoline's) is.
//
// The count is kept where Python keeps its own depth apart for each flow of
// control: in the current `contextvars` context, which a greenlet switch saves
// and restores (and which each new greenlet, like each new thread, starts
// empty). So the calls in progress in greenlets suspended inside the library
// (a gevent server's open requests, each waiting on its I/O in a service
// factory) do not count against the running greenlet's limit. The count is made
// in the context where the flow's first call meets none, and stored there under
// a context variable of the library's; it counts for the thread it was made in,
// and a call in another thread that meets it (a context copied to a worker
// thread, as `asyncio.to_thread` copies it) makes one of its own. Contexts copied
// from one that holds a count share it: asyncio's tasks (a synchronous call runs
// to its end before a task can switch, so no task's calls are in progress while
// another runs), and greenlets that a host starts in a copy of one context, which
// then count together.
//
// The first `counted_from` calls in progress are counted by number alone; from
// there, each call finds the Python frames under it by walking back from its
// caller's frame to that of the counted call it runs in, whose count is kept (the
// whole way for the first).
struct CallDepth {
    // A counted call in progress: its caller's Python frame (alive while the call
    // is: compared by address only, never read through) and the Python frames
    // down to it, from the first of its flow of control.
    struct Counted {
        PyFrameObject* frame;
        int frames;
    };

    PyObject_HEAD
    ThreadStack* thread;  // the thread it counts for
    int calls;            // the calls in progress
    int levels;           // the native recursion levels in progress (`RecursionLevel`)
    Counted* counted;     // the counted ones, the first first (on the C heap while there are any)
    int counted_size, counted_capacity;

    // The calls in progress from which each one is counted with the Python frames
    // under it: below it, a call adds one to `calls` and nothing more, so that
    // ordinary nesting (a host's code calling the library, which calls a host's
    // method, which calls the library) walks no frames.
    static constexpr int counted_from = 16;

    // The context variable that holds the count, and the count's type (made when
    // the package root executes).
    static inline PyObject* variable = nullptr;
    static inline PyTypeObject* type = nullptr;

    // The count of the current context for the calling thread, as a new
    // reference; made (and stored in the context) where there is none: null with
    // the error set when it cannot be.
    [[gnu::always_inline]] static CallDepth* current(ThreadStack& thread) noexcept {
        PyObject* found = nullptr;
        int status = PyContextVar_Get(variable, nullptr, &found);
        auto* depth = reinterpret_cast<CallDepth*>(found);
        if (found && Py_IS_TYPE(found, type) && depth->thread == &thread) [[likely]]
            return depth;
        return made(thread, status, found);
    }

    // A call of a library function: `enter_counted` first where `counts_depth`
    // (false with RecursionError set when the call would go past the recursion
    // limit), then `enter_call`, the call, and `leave_call` with its result, which
    // gives up the reference that `current` returned.
    [[gnu::always_inline]] bool counts_depth() const noexcept { return calls >= counted_from; }
    [[gnu::noinline, gnu::cold]] bool enter_counted() noexcept;
    [[gnu::always_inline]] void enter_call() noexcept { ++calls; }
    // Returns the call's result (so that a caller need not keep it across).
    [[gnu::always_inline]] PyObject* leave_call(PyObject* result) noexcept {
        --calls;
        if (counted_size) [[unlikely]]
            leave_counted();
        Py_DECREF(reinterpret_cast<PyObject*>(this));
        return result;
    }

private:
    [[gnu::noinline, gnu::cold]] static CallDepth* made(ThreadStack& thread, int status, PyObject* found) noexcept;
    [[gnu::noinline, gnu::cold]] void leave_counted() noexcept;
};

// Sets RecursionError for a native entry that found no room left on the C stack,
// as CPython words it for a call: a null result, for the entry to return.
PyObject* no_room_for_call() noexcept;

// One level of native recursion. It counts against the host's recursion limit
// (`sys.getrecursionlimit()`, read at each entry), so that data that refers back
// to itself ends in RecursionError as a Python walk of it would, against the
// interpreter's count of C levels (`Py_EnterRecursiveCall`), and against the C
// stack of the running thread, so that deep data ends in RecursionError in a
// thread with a small stack too (a host may run the library in a 64 KiB thread,
// or a main thread under a small `ulimit -s`). The native levels in progress are
// counted with the calls in progress, in the current flow of control (`CallDepth`:
// a walk suspended in another greenlet, in host code it called, does not count
// against this one); the Python frames below the first of them are not, so a
// native walk reaches at most as deep as a Python one called from the top of the
// stack. Every native recursion enters one level per call of itself, and
// keeps its own frame small: the stack a level uses sets how deep a small
// thread's walk goes.
//
//     RecursionLevel level;
//     if (!level.try_enter(" while walking the data")) return nullptr;
class RecursionLevel {
public:
    RecursionLevel() noexcept = default;
    ~RecursionLevel() {
        if (!depth_) return;
        Py_LeaveRecursiveCall();
        --depth_->levels;
        Py_DECREF(reinterpret_cast<PyObject*>(depth_));
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;

    // Enters the level: false with RecursionError set when a limit is reached.
    bool try_enter(const char* where) noexcept {
        ThreadStack& stack = ThreadStack::current();
        CallDepth* depth = CallDepth::current(stack);
        if (!depth) return false;
        if (depth->levels >= Py_GetRecursionLimit() || !stack.level_room_here()) {
            Py_DECREF(reinterpret_cast<PyObject*>(depth));
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return false;
        }
        if (Py_EnterRecursiveCall(where)) {
            Py_DECREF(reinterpret_cast<PyObject*>(depth));
            return false;
        }
        ++depth->levels;
        depth_ = depth;
        return true;
    }

private:
    CallDepth* depth_ = nullptr;  // the count of the flow of control it was entered in (a strong reference)
};

}  // namespace vexa_core::binding
