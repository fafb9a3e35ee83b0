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
    """`call`, for timing a code path that ends in `error`: the error is caught, any other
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


def throughputs(*calls, threads, seconds, rounds=3, pause=0.05):
    """The median calls per second of each call made by `threads` threads, in
    rounds whose order turns as `interleaved`'s do."""
    rates = [[] for _ in calls]
    order = list(range(len(calls)))
    for _ in range(rounds):
        for i in order:
            rates[i].append(throughput(calls[i], threads, seconds))
            time.sleep(pause)
        order.append(order.pop(0))
    return [statistics.median(r) for r in rates]


def us(seconds):
    return f"{seconds * 1e6:10.1f}us"


def rate(seconds):
    return f"{1 / seconds:10,.0f}/s"


def verdict(ratio, target):
    """The note of a row held to a target ratio (None: no target, no note)."""
    if target is None:
        return ""
    return "ok" if ratio >= target else f"below the {target}x target"


class Table:
    """Rows of the library's time against the Python stack's, and Python / library:
    above 1 the library is faster. `per_second` shows calls per second in place of
    the time per call (a row may say otherwise); `targets` holds rows to a ratio:
    one for every row, or a dict of the rows' labels and theirs."""

    def __init__(self, title, width=52, columns=("library", "Python", "Python/library"), per_second=False,
                 targets=None):
        self.width = width
        self.per_second = per_second
        self.targets = targets
        left, right, ratio = columns
        print(f"\n{title:{width}} {left:>12} {right:>12} {ratio:>15}")

    def row(self, label, library, python, note="", target=None, per_second=None):
        if target is None:
            target = self.targets.get(label) if isinstance(self.targets, dict) else self.targets
        note = " ".join(filter(None, (verdict(python / library, target), note)))
        shown = rate if (self.per_second if per_second is None else per_second) else us
        print(f"{label:{self.width}} {shown(library)} {shown(python)} {python / library:15.2f}  {note}".rstrip())

    def compare(self, label, library, python, *, check=True, raises=None, rounds=ROUNDS, seconds=0.02, calls=None,
                note="", target=None, per_second=None):
        """Checks that both calls end alike, then times them and prints a row.

        `check` True compares the outcomes as they are, a function compares what it
        makes of each result (for results that differ by nature, such as new ids),
        False checks nothing. `raises`: the error class that both calls end in; it is
        caught while they are timed. `target`: the ratio the row is held to, if not
        the table's; `per_second`: calls per second, if not as the table shows."""
        if check:
            same_outcome(library, python, check, label)
        if raises is not None:
            library, python = refused(library, raises), refused(python, raises)
        library_time, python_time = interleaved(library, python, rounds=rounds, seconds=seconds, calls=calls)
        self.row(label, library_time, python_time, note, target, per_second)
        return library_time, python_time
