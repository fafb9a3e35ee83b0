"""What the binding toolkit's blocks cost, against the plain Python they stand for.

Each line calls a member of the toolkit's test module and a Python function doing
the same work; ratio = Python time / native time (above 1: native is faster).
One run; timings stay out of the tests. The test module is in the test build only:
run it after `scripts/test.sh`.

    python -m bench.toolkit
"""

import os
import threading

from bench.timing import interleaved
from reference.exception_reference import NotFoundException as PyNotFoundException
from vexa_core import _testing as t
from vexa_core.exception.base import NotFoundException

CALLS = 100_000


# ---------------------------------------------------------------- plain Python


def kinds(a, /, b, c=1.5, *args, d, e=None, **kwargs):
    return (a, b, c, args, d, e, kwargs)


def many(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15, p16, p17, p18, p19=19):
    return (p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15, p16, p17, p18, p19)


def call_with_keyword(function, first, second):
    return function(first, second=second)


def guarded(function):
    try:
        return function()
    except Exception as error:
        return ("caught", type(error).__name__)


class Single:
    _instance = None
    _lock = threading.Lock()

    def __new__(cls):
        if cls._instance is None:
            with cls._lock:
                if cls._instance is None:
                    cls._instance = super().__new__(cls)
        return cls._instance


def read_settings(host=None, port=None):
    environ = os.environ
    flag = (environ.get("VEXA_TESTING_FLAG") or "").strip().lower() not in ("false", "0", "no", "off", "")
    from_env = environ.get("VEXA_TESTING_PORT")
    return (host or environ.get("VEXA_TESTING_HOST") or "localhost", port or int(environ.get("VEXA_TESTING_PORT") or 0),
            flag, None if from_env is None else int(from_env))


async def echo_after(awaitable, value):
    await awaitable
    return value


class Done:
    def __await__(self):
        return iter(())


def drive(coroutine):
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value


def fail():
    raise ValueError("v")


def ok():
    return 1


def keyword_target(first, *, second):
    return second


def main():
    os.environ.update(VEXA_TESTING_HOST="h", VEXA_TESTING_PORT="7", VEXA_TESTING_FLAG="yes")
    done = Done()
    cases = [
        ("parameter kinds with keywords", lambda: t.kinds(1, "b", 2.0, 3, d=True, x=1), lambda: kinds(1, "b", 2.0, 3, d=True, x=1)),
        ("twenty parameters", lambda: t.many(*range(19)), lambda: many(*range(19))),
        ("keyword call", lambda: t.call_with_keyword(keyword_target, 1, 2), lambda: call_with_keyword(keyword_target, 1, 2)),
        ("try_except, no error", lambda: t.guarded(ok), lambda: guarded(ok)),
        ("try_except, Exception caught", lambda: t.guarded(fail), lambda: guarded(fail)),
        ("singleton, made", lambda: t.Single(), lambda: Single()),
        ("settings from the environment", lambda: t.read_settings(), lambda: read_settings()),
        ("exception with keyword init", lambda: NotFoundException("m").status_code, lambda: PyNotFoundException("m").status_code),
        ("coroutine: call and await", lambda: drive(t.echo_after(done, 1)), lambda: drive(echo_after(done, 1))),
    ]
    t.Single()
    print(f"{'block':32} {'C++':>9} {'Python':>9} {'ratio':>7}")
    for label, native, python in cases:
        if label.startswith("singleton"):
            assert native() is native() and python() is python()
        else:
            assert native() == python(), label
        n, p = (seconds * 1e9 for seconds in interleaved(native, python, rounds=5, calls=CALLS))
        print(f"{label:32} {n:7.0f}ns {p:7.0f}ns {p / n:7.2f}")


if __name__ == "__main__":
    main()
