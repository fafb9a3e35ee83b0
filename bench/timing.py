"""The measurement and the tables of the benchmarks.

Calls that are compared run in interleaved rounds in one process: each round times
N calls of each, the order turning from round to round, so that every side sees
the same machine; the tables show the median time per call of each side. Before
anything is timed, `Table.compare` checks that both sides give the same result, or
raise the same error (class, message, and the class of its cause).
"""

import logging
import statistics
import threading
import time

ROUNDS = 15


def per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def calls_for(function, seconds):
    """About how many calls of `function` take `seconds` (at least one)."""
    function()
    trial = per_call(function, 3)
    return max(1, int(seconds / max(trial, 1e-8)))


def interleaved(*functions, rounds=ROUNDS, seconds=0.02, calls=None):
    """The median seconds per call of each function, timed in interleaved rounds of
    the same number of calls (`calls`, or about `seconds` of the slowest per round)."""
    if calls is None:
        calls = min(calls_for(function, seconds) for function in functions)
    times = [[] for _ in functions]
    order = list(range(len(functions)))
    for _ in range(rounds):
        for i in order:
            times[i].append(per_call(functions[i], calls))
        order.append(order.pop(0))  # the next round starts with the next function
    return [statistics.median(t) for t in times]


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


# The error paths log on every call: the records are made, and dropped here.
logging.getLogger().addHandler(logging.NullHandler())


def outcome(call):
    """What a call gives: its result, or its error's class, message and cause's
    class; and the lines it logs (level and message)."""
    lines = _Lines()
    root = logging.getLogger()
    root.addHandler(lines)
    try:
        return ("returned", call()), lines.lines
    except Exception as error:
        cause = error.__cause__
        return ("raised", type(error).__name__, str(error), None if cause is None else type(cause).__name__), lines.lines
    finally:
        root.removeHandler(lines)


def same_outcome(library, python, check=True, label=""):
    """Asserts that two calls end alike: the same result (or what `check` makes of
    each result), or the same error; and the same log lines."""
    (mine, mine_logged), (theirs, theirs_logged) = outcome(library), outcome(python)
    if check is not True and mine[0] == "returned" and theirs[0] == "returned":
        mine, theirs = check(mine[1]), check(theirs[1])
    assert mine == theirs, f"{label}: the library gives {mine!r}, the Python stack {theirs!r}"
    assert mine_logged == theirs_logged, f"{label}: the library logs {mine_logged}, the Python stack {theirs_logged}"


def refused(call, error=Exception):
    """`call`, for timing a road that ends in `error`: the error is caught, any other
    ending is a failure of the benchmark."""

    def run():
        try:
            call()
        except error:
            return
        raise AssertionError(f"{call} did not raise {error.__name__}")

    return run


def throughput(call, threads, seconds):
    """Calls per second of `call` made in a loop by `threads` threads for `seconds`."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    deadline = []

    def work(slot):
        start.wait()
        done = 0
        end = deadline[0]
        while time.perf_counter() < end:
            call()
            done += 1
        counts[slot] = done

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    began = time.perf_counter()
    deadline.append(began + seconds)
    start.wait()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - began)


def us(seconds):
    return f"{seconds * 1e6:10.1f}us"


class Table:
    """Rows of the library's time against the Python stack's, and Python / library:
    above 1 the library is faster."""

    def __init__(self, title, width=52, columns=("library", "Python", "Python/library")):
        self.width = width
        left, right, ratio = columns
        print(f"\n{title:{width}} {left:>12} {right:>12} {ratio:>15}")

    def row(self, label, library, python, note=""):
        print(f"{label:{self.width}} {us(library)} {us(python)} {python / library:15.2f}  {note}".rstrip())

    def compare(self, label, library, python, *, check=True, raises=None, rounds=ROUNDS, seconds=0.02, calls=None,
                note=""):
        """Checks that both calls end alike, then times them and prints a row.

        `check` True compares the outcomes as they are, a function compares what it
        makes of each result (for results that differ by nature, such as new ids),
        False checks nothing. `raises`: the error class that both calls end in; it is
        caught while they are timed."""
        if check:
            same_outcome(library, python, check, label)
        if raises is not None:
            library, python = refused(library, raises), refused(python, raises)
        library_time, python_time = interleaved(library, python, rounds=rounds, seconds=seconds, calls=calls)
        self.row(label, library_time, python_time, note)
        return library_time, python_time
