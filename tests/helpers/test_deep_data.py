"""Deep data in a small C stack: every walk of vexa_core.helpers.json ends in a
result or a RecursionError, never a signal, in threads with 64, 128 and 256 KiB
of stack and in a main thread under a small `ulimit -s` (also one lowered while
the process runs); in the release build a
256 KiB thread reaches the host's recursion limit, as a Python walk does.

Each case runs in a fresh interpreter, so that a crash is the case's own."""

import os
import resource
import subprocess
import sys

import pytest

from tests.bounds import PROCESS_SECONDS

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

PROBE = """
import json, re, sys
import vexa_core.helpers.json as j

walk, depth = sys.argv[1], int(sys.argv[2])
if depth >= sys.getrecursionlimit() or sys.argv[3:] == ["unlimited"]:  # only the stack bounds the walk
    sys.setrecursionlimit(depth + 1000)
class Host:  # at the bottom of the data: a host's Python code, called from the deepest level
    def __str__(self):
        return re.sub("[0-9]+", "n", json.dumps({"host": [1, 2, {"x": repr(list(range(20)))}]}, indent=2))

data = Host() if walk == "to_dict with a host's __str__" else {}
for _ in range(depth):
    data = {"a": data}
calls = {
    "filter_json": lambda: j.filter_json(data, [".".join(["a"] * depth)]),
    "to_dict": lambda: j.to_dict(data),
    "to_dict with a host's __str__": lambda: j.to_dict(data),
    "convert_keys_to_snake_case": lambda: j.convert_keys_to_snake_case(data),
    "merge_dicts": lambda: j.merge_dicts(data, data),
}
def levels(value):  # read without recursion: `==` on deep data would use C stack itself
    count = 0
    while type(value) is dict and value:
        assert list(value) == ["a"]
        value, count = value["a"], count + 1
    return count

def dismantle(value):  # freed level by level: freeing deep data at once uses C stack itself
    while type(value) is dict and value:
        value = value.pop("a")

def run():
    try:
        result = calls[walk]()
    except RecursionError as error:
        outcome = f"RecursionError: {error}"
    else:
        outcome = "result" if levels(result) == depth else "wrong result"
        dismantle(result)
    dismantle(data)
    return outcome
"""

WALKS = {
    "filter_json": "while filtering JSON data",
    "to_dict": "while converting to plain data",
    "to_dict with a host's __str__": "while converting to plain data",
    "convert_keys_to_snake_case": "while converting keys to snake case",
    "merge_dicts": "while merging dictionaries",
}
# A main thread under `ulimit -s 128` or `256` (under 64, CPython itself does not start).
# The last: a main thread whose limit is lowered after the library read its bounds.
STACKS = [("thread", 64), ("thread", 128), ("thread", 256), ("main", 128), ("main", 256), ("main lowered", 256)]
DEPTHS = [100, 200, 500, 990, 5000]  # 5000 with the recursion limit raised above it


# Runs a probe's `run()` in a thread with `stack_kib` KiB of stack, in a main thread
# under a `ulimit -s` of that size, or in a main thread whose limit is lowered to
# it once the library has read the thread's bounds; prints what `run()` returns.
HARNESS = """
import resource, threading
from vexa_core.helpers.json import to_dict as first_native_walk
outcome = []
if WHERE == "thread":
    threading.stack_size(STACK_KIB * 1024)
    thread = threading.Thread(target=lambda: outcome.append(run()))
    thread.start()
    thread.join()
else:
    if WHERE == "main lowered":
        first_native_walk({"a": {}})
        resource.setrlimit(resource.RLIMIT_STACK, (STACK_KIB * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    outcome.append(run())
print(outcome[0])
"""


def small_main_stack(kib):
    def limit():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (kib * 1024, hard))

    return limit


def run_probe(probe, args, where, stack_kib):
    """What `run()` of `probe` returned, run in a fresh interpreter with `args` as its
    arguments, `where` ("thread", "main" or "main lowered") with `stack_kib` KiB of
    stack; else how the interpreter ended (a signal, or an exit with its errors)."""
    process = subprocess.run(
        [sys.executable, "-c", f"WHERE, STACK_KIB = {where!r}, {stack_kib}\n{probe}{HARNESS}", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=PROCESS_SECONDS,
        preexec_fn=small_main_stack(stack_kib) if where == "main" else None,
    )
    if process.returncode < 0:
        return f"killed by signal {-process.returncode}"
    if process.returncode != 0:
        return f"exit {process.returncode}\n{process.stderr[-2000:]}"
    return process.stdout.strip()


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("where, stack_kib", STACKS, ids=[f"{where}-{kib}KiB" for where, kib in STACKS])
@pytest.mark.parametrize("walk", WALKS)
def test_deep_data_ends_in_a_result_or_recursion_error(walk, where, stack_kib, depth):
    outcome = run_probe(PROBE, [walk, depth], where, stack_kib)
    assert outcome == "result" or outcome == f"RecursionError: maximum recursion depth exceeded {WALKS[walk]}", outcome
    if where == "thread" and stack_kib == 256 and depth < 1000 and not SANITIZED:
        assert outcome == "result"  # as deep as the host's recursion limit lets a Python walk go
