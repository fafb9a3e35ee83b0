"""Recursion counted per greenlet, as Python counts it: the library's calls in
progress in other greenlets of the same thread (suspended inside the library, as
a gevent server's open requests wait on their I/O in a service factory) do not
count against the running greenlet's recursion limit, as the Python frames of
other greenlets do not.

Each case runs in a fresh interpreter. Greenlets switch by copying C stacks to
the heap and back with memcpy, which AddressSanitizer is not told of. In the
sanitizer build, its checked memcpy would take the copy of the library's
instrumented frames (their guard zones included) for an overflow, and cannot
even report it from a half-copied stack, so there that copying goes unchecked;
and a resumed greenlet's frames would be read through the marks that another
greenlet's frames left on the same addresses, so each switch clears them (see
`clear_stack_marks_at_each_switch`)."""

import os
import subprocess
import sys

import gevent
import gevent.event
import greenlet
import pytest

from reference.services_reference import ServiceRegistry as PythonRegistry
from tests.bounds import PROCESS_SECONDS
from vexa_core.plugin.registry import ServiceRegistry


class Service:
    pass


class Other:
    pass


def injection_depth(Registry):
    """The levels that a service factory which injects again reaches before the
    chain ends in RecursionError."""
    registry = Registry()
    reached = 0

    class Target:
        service: Service

    def factory():
        nonlocal reached
        reached += 1
        registry.inject_services(Target())
        return Service()

    registry.register(Service, factory)
    with pytest.raises(RecursionError):
        registry.inject_services(Target())
    return reached


def suspended_in_injection(count):
    """`count` greenlets, each suspended inside `inject_services` (in its factory)
    until it is switched to again."""
    registry = ServiceRegistry()

    class Target:
        service: Service

    def factory():
        greenlet.getcurrent().parent.switch()
        return Service()

    registry.register(Service, factory)
    greenlets = [greenlet.greenlet(lambda: registry.inject_services(Target())) for _ in range(count)]
    for suspended in greenlets:
        suspended.switch()
    return greenlets


SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def clear_stack_marks_at_each_switch():
    """In the sanitizer build, AddressSanitizer marks each live frame of the
    library's code on the stack (its guard zones, and its variables out of scope)
    and reads every access through those marks. A greenlet switch puts another
    greenlet's frames back on the same addresses without telling it, so the
    resumed frames, and the calls made below them, would be read through the marks
    of frames that ran there in between. At each switch, clear the marks of the
    main thread's whole stack (the cases run there): from there on, every frame
    that is entered is marked and checked again."""
    import ctypes
    import resource

    with open("/proc/self/maps") as maps:
        top = next(int(line.split()[0].split("-")[1], 16) for line in maps if line.rstrip().endswith("[stack]"))
    limit = resource.getrlimit(resource.RLIMIT_STACK)[0]
    size = limit if 0 < limit < 64 << 20 else 64 << 20
    clear_marks = ctypes.CDLL(None).__asan_unpoison_memory_region
    clear_marks.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    greenlet.settrace(lambda event, args: clear_marks(top - size, size))


def in_a_fresh_interpreter(case, *args):
    """Runs `case(*args)` of this file in a fresh interpreter; its errors fail the test."""
    environment = dict(os.environ)
    if SANITIZED:
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":replace_intrin=0"
    names = ["clear_stack_marks_at_each_switch"] * SANITIZED
    code = (f"import runpy; names = runpy.run_path({__file__!r}); "
            f"[names[name]() for name in {names!r}]; names[{case.__name__!r}](*{args!r})")
    process = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(os.path.dirname(__file__)),
                             env=environment, capture_output=True, text=True, timeout=PROCESS_SECONDS)
    assert process.returncode == 0, process.stderr[-3000:]


@pytest.mark.parametrize("suspended", [100, 400])
def test_greenlets_suspended_inside_the_library_leave_the_running_one_pythons_depth(suspended):
    in_a_fresh_interpreter(depth_beside_suspended_greenlets, suspended)


def depth_beside_suspended_greenlets(suspended):
    alone, python = injection_depth(ServiceRegistry), injection_depth(PythonRegistry)
    greenlets = suspended_in_injection(suspended)
    try:
        beside_them = injection_depth(ServiceRegistry)
    finally:
        for waiting in greenlets:  # each one's injection ends
            waiting.switch()
    assert all(waiting.dead for waiting in greenlets)
    assert beside_them == alone
    assert abs(beside_them - python) <= 1, (beside_them, python)


@pytest.mark.parametrize("count", [1000, 2000])
def test_gevent_greenlets_waiting_in_a_factory_all_call_the_library_again(count):
    in_a_fresh_interpreter(greenlets_waiting_in_a_factory, count)


def greenlets_waiting_in_a_factory(count):
    """Each greenlet waits in a service factory (as monkey-patched I/O waits, in
    gevent's hub) until all of them wait, then calls the library again."""
    registry = ServiceRegistry()
    all_waiting = gevent.event.Event()
    waiting = 0

    class Target:
        service: Service

    def factory():
        nonlocal waiting
        waiting += 1
        if waiting == count:
            all_waiting.set()
        all_waiting.wait()
        return registry.get(Other)

    registry.register(Service, factory)
    registry.register(Other, Other())
    targets = [Target() for _ in range(count)]
    jobs = [gevent.spawn(registry.inject_services, target) for target in targets]
    gevent.joinall(jobs)
    assert [job.exception for job in jobs if job.exception] == []
    assert all(isinstance(target.service, Other) for target in targets)


def deepest_walk():
    """The deepest nested list that `to_dict` walks before it ends in RecursionError."""
    from vexa_core.helpers.json import to_dict

    def walks(depth):
        data = []
        for _ in range(depth):
            data = [data]
        try:
            to_dict(data)
            return True
        except RecursionError:
            return False

    low, high = 1, 100_000  # walks(low), not walks(high)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if walks(middle) else (low, middle)
    return low


def walks_beside_suspended_walks(suspended, nesting):
    """`suspended` greenlets, each suspended `nesting` levels deep in a `to_dict`
    walk (in a host object's `__str__` that waits on its I/O), leave the running
    greenlet's walk as deep as it goes alone."""
    from vexa_core.helpers.json import to_dict

    class Lazy:
        def __str__(self):
            greenlet.getcurrent().parent.switch()
            return "loaded"

    def nested():
        data = Lazy()
        for _ in range(nesting):
            data = [data]
        return data

    alone = deepest_walk()
    greenlets = [greenlet.greenlet(lambda: to_dict(nested())) for _ in range(suspended)]
    for waiting in greenlets:
        waiting.switch()
    try:
        beside_them = deepest_walk()
    finally:
        results = [waiting.switch() for waiting in greenlets]
    expected = "loaded"
    for _ in range(nesting):
        expected = [expected]
    assert results == [expected] * suspended
    assert beside_them == alone


def test_walks_suspended_in_other_greenlets_leave_the_running_walk_its_depth():
    in_a_fresh_interpreter(walks_beside_suspended_walks, 8, 100)
