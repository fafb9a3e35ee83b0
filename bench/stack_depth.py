"""How deep native code goes in a thread with a small C stack.

1. The deepest data each native JSON walk handles. Each probe is a case of
   tests/helpers/test_deep_data.py, run in a fresh interpreter with the recursion
   limit raised out of the way, so that only the C stack bounds the walk: a thread
   started with `threading.stack_size(N)` walks data nested `depth` levels deep,
   and ends in a result, a RecursionError or a signal.
2. How many levels deep host code that calls the library again goes (a service
   factory that injects again, a plugin whose `__init__` registers a plugin, a
   traced recursive function, ...: the recursions of tests/test_small_stack.py,
   some also with host code at each level that needs more C stack: 32 KiB or 64
   KiB), the library against the same recursion on the plain-Python equivalents
   (reference/, and bench.telemetry's instrumentor over wrapt), under the default
   recursion limit.

The first table gives the deepest depth that still returns a result, and what the
next depth ends in; the second the levels a recursion reaches before it ends (in
a RecursionError, or in a result where the library or logging handles that
error), or for a recursion that crashes, the deepest depth that still returns a
result.

    python -m bench.stack_depth [--max 20000] [--recursions-only]
"""

import argparse
from concurrent.futures import ThreadPoolExecutor

from tests.helpers.test_deep_data import PROBE, WALKS, run_probe
from tests.test_small_stack import HEAVY_RECURSIONS, RECURSIONS
from tests.test_small_stack import PROBE as RECURSION_PROBE

STACKS_KIB = (64, 128, 256)
RECURSION_STACKS = [("thread", 256), ("thread", 512), ("thread", 1024), ("main", 512)]
RECURSION_TOP = 2000  # beyond the default recursion limit
# Recursions with host code at each level that needs C stack (tests/test_small_stack.py's works).
WORK_ROWS = [("injection", "repr 450"), ("registration", "repr 230"), ("registration", "compile 42"),
             ("traced function", "repr 230"), ("traced function", "model 32")]


def ending(outcome):
    """`result`, `RecursionError`, `signal N` or `exit N`."""
    if outcome.startswith("killed by signal"):
        return "signal " + outcome.split()[-1]
    return outcome.split(":")[0].split()[0] if outcome else "no output"


def deepest(probe, top):
    """The deepest depth in [0, top] that returns a result, and what the next one ends in."""
    low, high, beyond = 0, top + 1, "-"
    while high - low > 1:
        middle = (low + high) // 2
        outcome = probe(middle)
        if outcome == "result":
            low = middle
        else:
            high, beyond = middle, outcome
    return low, beyond


def walk_cell(walk, kib, top):
    depth, beyond = deepest(lambda depth: ending(run_probe(PROBE, [walk, depth, "unlimited"], "thread", kib)), top)
    return f"{depth} (then {beyond})"


def recursion_cell(recursion, side, where, kib, work=""):
    """The levels of host code run before the recursion ends (without end of its
    own), and how it ends; for a recursion that ends in a signal, the deepest depth
    that still returns a result."""
    outcome = run_probe(RECURSION_PROBE, [recursion, side, 0, work], where, kib)
    if ending(outcome) in ("result", "RecursionError"):
        return f"{outcome.split()[-1]} ({ending(outcome)})"
    depth, beyond = deepest(lambda depth: ending(run_probe(RECURSION_PROBE, [recursion, side, depth, work], where, kib)),
                            RECURSION_TOP)
    return f"{depth} (then {beyond})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max", type=int, default=20000)
    parser.add_argument("--recursions-only", action="store_true")
    options = parser.parse_args()
    with ThreadPoolExecutor(4) as pool:
        if not options.recursions_only:
            print(f"{'walk':28}" + "".join(f"{f'{kib} KiB thread':>34}" for kib in STACKS_KIB))
            for walk in WALKS:
                cells = pool.map(lambda kib: walk_cell(walk, kib, options.max), STACKS_KIB)
                print(f"{walk:28}" + "".join(f"{cell:>34}" for cell in cells), flush=True)
            print()
        print(f"{'host code calling the library again':44}{'':9}"
              + "".join(f"{f'{where} {kib} KiB':>26}" for where, kib in RECURSION_STACKS))
        for recursion, work in [(recursion, "") for recursion in RECURSIONS + HEAVY_RECURSIONS] + WORK_ROWS:
            for side in ("library", "python"):
                cells = pool.map(lambda stack: recursion_cell(recursion, side, *stack, work), RECURSION_STACKS)
                name = f"{recursion}, {work} at each level" if work else recursion
                print(f"{name if side == 'library' else '':44}{side:9}" + "".join(f"{cell:>26}" for cell in cells),
                      flush=True)


if __name__ == "__main__":
    main()
