"""How the regex handler's masking time grows with the length of a line, against the
plain-Python handler of the same rules (reference/pii_reference.py, Python's `re` and a
`str.replace` per match), in one run.

For each kind of text and each length, `process_message_using_regex` is timed on
both (interleaved, the best of a few runs where a run is short) and the time is
shown per character: a flat column is time linear in the line's length. The plain
Python rows stop where their growth would make the next length take too long; the
table says where.

A second table shows what other threads get done meanwhile: the lines masked per
second by 8 threads against one thread, for long lines with and without personal
data (a ratio near 1 means that one thread's masking holds the GIL).

    python -m bench.masking_growth
"""

import base64
import os
import random

from bench.timing import per_call, throughputs
from reference import pii_reference as python
from vexa_core.logger import regex_pii_logger_handler as native

SIZES = [10_000, 100_000, 1_000_000]
BUDGET = 20.0  # seconds that one plain-Python run may be expected to take
rng = random.Random(20261214)


def fill(size, piece):
    """`piece(i)` for i = 0, 1, ... joined, cut to `size` characters."""
    parts, total, i = [], 0, 0
    while total < size:
        part = piece(i)
        parts.append(part)
        total += len(part)
        i += 1
    return "".join(parts)[:size]


ORDINARY = [
    "GET /api/v1/items?page={i} answered 200 in 35 ms for client 7f3a, cache hit ratio 0.93",
    "sending receipt {i} to john.doe{i}@example.com, confirmed by SMS to 08123456{j:04d} at 10:42",
    "user 320101{j:04d}010001 npwp 12.345.678.9-012.345 phone +62 812-3456-{j:04d} mail ab@cd.io",
    "request trace span-{i:04d} ok, span-{j:04d} retried, worker w-{i} idle",
]

TEXTS = {
    # crafted: what made the e-mail pattern backtrack
    "URL-safe blob, one address": lambda size: base64.urlsafe_b64encode(rng.randbytes(size)).decode()[: size - 12]
    + " ab@cd.io ok",
    '"a" * n + "@"': lambda size: "a" * (size - 1) + "@",
    # crafted: many matches, one str.replace over the whole line each
    "distinct addresses": lambda size: fill(size, lambda i: f"user{i}@example.com, "),
    "one address again and again": lambda size: fill(size, lambda i: "ab@cd.io "),
    "distinct phone numbers": lambda size: fill(size, lambda i: f"08123{i:07d} "),
    "distinct KTP numbers": lambda size: fill(size, lambda i: f"{i:08d}0100{i % 10000:04d} "),
    "digits only": lambda size: "".join(rng.choice("0123456789") for _ in range(size)),
    # ordinary log text with a little personal data
    "ordinary log lines": lambda size: fill(size, lambda i: ORDINARY[i % 4].format(i=i, j=i % 10000) + "; "),
}


def timed(function, line, repeat):
    """The best of `repeat` runs of `function(line)`, and what it gives."""
    results = []
    best = min(per_call(lambda: results.append(function(line)), 1) for _ in range(repeat))
    return best, results[-1]


THREADS = 8
CLEAN = "GET /api/items answered OK from cache, session refreshed; "  # no digit, "-" or "@": every pass skipped
THREADED = {
    "clean log text": lambda size: fill(size, lambda i: CLEAN),
    "ordinary log lines": TEXTS["ordinary log lines"],
}


def threads_table():
    library = native.RegexLoggerHandler(True)
    print(f"\n{'text':30} {'length':>10} {'1 thread/s':>12} {f'{THREADS} threads/s':>12} {'ratio':>8}"
          f"   ({os.cpu_count()} cores)")
    for label, make in THREADED.items():
        for size in [100_000, 1_000_000]:
            line = make(size)
            mask = lambda: library.process_message_using_regex(line)  # noqa: E731
            one, = throughputs(mask, threads=1, seconds=0.5)
            many, = throughputs(mask, threads=THREADS, seconds=0.5)
            print(f"{label:30} {size:>10,} {one:12,.0f} {many:12,.0f} {many / one:8.2f}", flush=True)


def main():
    library, plain = native.RegexLoggerHandler(True), python.RegexLoggerHandler(True)
    print(f"{'text':30} {'length':>10} {'C++ ns/char':>12} {'Python ns/char':>15} {'ratio':>10}")
    for label, make in TEXTS.items():
        python_last = None  # (length, seconds) of the last plain-Python run
        for size in SIZES:
            line = make(size)
            run_python = python_last is None or python_last[1] * (size / python_last[0]) ** 2 <= BUDGET
            native_time, masked = timed(library.process_message_using_regex, line, 3)
            if run_python:
                python_time, expected = timed(plain.process_message_using_regex, line, 3 if size <= 10_000 else 1)
                assert masked == expected, label
                python_last = (size, python_time)
                shown = f"{python_time / size * 1e9:15,.1f} {python_time / native_time:9,.0f}x"
            else:
                shown = f"{'cut off':>15} {'':>10}"
            print(f"{label:30} {size:>10,} {native_time / size * 1e9:12.1f} {shown}", flush=True)
    print(f"\nPlain Python stops where the next length, growing as the square of the length from the "
          f"last one run, would take more than {BUDGET:.0f} s.")
    threads_table()


if __name__ == "__main__":
    main()
