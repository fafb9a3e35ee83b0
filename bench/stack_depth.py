"""The deepest data each native JSON walk handles in a thread with a small C stack.

Each probe is a case of tests/helpers/test_deep_data.py, run in a fresh
interpreter with the recursion limit raised out of the way, so that only the C
stack bounds the walk: a thread started with `threading.stack_size(N)` walks data
nested `depth` levels deep, and ends in a result, a RecursionError or a signal.
The table gives the deepest depth that still returns a result, and what the next
depth ends in.

    python -m bench.stack_depth [--max 20000]
"""

import argparse
import subprocess
import sys

from tests.helpers.test_deep_data import PROBE, WALKS

STACKS_KIB = (64, 128, 256)


def probe(walk, stack_kib, depth):
    command = [sys.executable, "-c", PROBE, walk, "thread", str(stack_kib), str(depth), "unlimited"]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode < 0:
        return f"signal {-done.returncode}"
    return done.stdout.strip().split(":")[0] or f"exit {done.returncode}"


def deepest(walk, stack_kib, top):
    """The deepest depth in [0, top] that returns a result, and what the next one ends in."""
    low, high, beyond = 0, top + 1, "-"
    while high - low > 1:
        middle = (low + high) // 2
        outcome = probe(walk, stack_kib, middle)
        if outcome == "result":
            low = middle
        else:
            high, beyond = middle, outcome
    return low, beyond


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max", type=int, default=20000)
    top = parser.parse_args().max
    print(f"{'walk':28}" + "".join(f"{f'{kib} KiB thread':>34}" for kib in STACKS_KIB))
    for walk in WALKS:
        cells = []
        for kib in STACKS_KIB:
            depth, beyond = deepest(walk, kib, top)
            cells.append(f"{depth} (then {beyond})")
        print(f"{walk:28}" + "".join(f"{cell:>34}" for cell in cells), flush=True)


if __name__ == "__main__":
    main()
