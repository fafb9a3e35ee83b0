"""Bounds on the waits that end a test when something hangs.

Such a bound proves only that the wait ends. It stands far above what the wait
takes on a loaded machine (two test suites and other builds beside it, where a
child process that starts in a second may take minutes), so that load never
reaches it. What a wait must take, where a test says so, is asserted apart from
it, on a clock that the test drives or with a margin of several times the
expected value.
"""

# A child process: an interpreter that loads the library, a type checker, pip, a
# compiler.
PROCESS_SECONDS = 1800
