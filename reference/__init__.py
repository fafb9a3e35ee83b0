"""Plain-Python equivalents of the library's native code: what the tests prove it
equal to and the benchmarks (bench/) measure it against, imported by both from the
repository's root (`from reference import json_reference`)."""
