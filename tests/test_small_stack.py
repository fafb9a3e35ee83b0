"""Host code that calls the library again, in a small C stack: every such recursion
ends in a result or a RecursionError, never a signal, in threads of 256 KiB, 512
KiB and 1 MiB and in a main thread under a small `ulimit -s`, also when the limit
is lowered after the thread's bounds were first read, or lowered below the stack
already in use, and also when the host's code at every level needs up to 64 KiB of
C stack (each library call leaves it a quarter of the thread's stack, and never
less than 64 KiB); an instrumented recursive function goes at least as deep as
under the plain-Python instrumentor over wrapt in the same thread, in threads
where that one ends in the recursion limit with more than a quarter of the stack
to spare; and host code that needs more C stack than the library's margin, at
every level of a recursion, runs in 512 KiB and 1 MiB threads, the recursion
ending where plain Python's does, or sooner.

Each case runs in a fresh interpreter (tests/helpers/test_deep_data.py), so that
a crash is the case's own."""

import pytest

from tests.helpers.test_deep_data import SANITIZED, run_probe

PROBE = r"""
import asyncio, logging, os, sys, types
recursion, side, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])  # depth 0: without end
if "unlimited" in sys.argv[4:]:  # only the C stack bounds the recursion
    sys.setrecursionlimit(10**6)
host_work = next((option for option in sys.argv[4:] if option != "unlimited"), "")  # done at every level
if side == "library":
    from vexa_core.helpers.json import to_dict
    from vexa_core.logger.regex_pii_logger_handler import RegexLoggerHandler
    from vexa_core.plugin.handler import PluginHandler
    from vexa_core.plugin.manager import PluginManager
    from vexa_core.plugin.plugin import Plugin
    from vexa_core.plugin.registry import ServiceRegistry
    from vexa_core.services import config
    from vexa_core.services.config import ConfigService
    from vexa_core.telemetry.opentelemetry.instrument.functions import VEXAFunctionsInstrumentor as Instrumentor
else:
    from bench.telemetry import PyInstrumentor as Instrumentor
    from reference import services_reference as config
    from reference.json_reference import to_dict
    from reference.pii_reference import RegexLoggerHandler
    from reference.plugin_reference import Plugin, PluginHandler, PluginManager
    from reference.services_reference import ConfigService, ServiceRegistry

def work(name):  # host code that needs C stack: "repr N", "compile N" or "model N", N levels deep
    if not name:
        return lambda: None
    kind, levels = name.split()[0], int(name.split()[1])
    if kind == "repr":  # the repr of a list nested N deep
        nested = []
        for _ in range(levels):
            nested = [nested]
        return lambda: repr(nested)
    if kind == "compile":  # compiling an expression nested in N parentheses
        text = "(" * levels + "1" + ")" * levels
        return lambda: compile(text, "<host>", "eval")
    from pydantic import create_model  # validating a pydantic model nested N deep
    model, data = create_model("Level0", x=(int, ...)), {"x": 1}
    for level in range(levels):
        model, data = create_model(f"Level{level + 1}", inner=(model, ...)), {"inner": data}
    return lambda: model.model_validate(data)

at_every_level = work(host_work)
reached = 0

def deeper():  # one more level of the host's code (doing its work): whether it calls the library again
    global reached
    reached += 1
    at_every_level()
    return depth == 0 or reached < depth

class Service:
    pass

def injection(work=lambda: None):  # a service factory that injects again, doing `work` at each level
    registry = ServiceRegistry()
    class Target:
        service: Service
    def factory():
        work()
        if deeper():
            registry.inject_services(Target())
        return Service()
    registry.register(Service, factory)
    registry.inject_services(Target())

def validation():  # host code that needs C stack: a pydantic model nested three deep, validated
    from pydantic import BaseModel
    class Inner(BaseModel):
        x: int
    class Middle(BaseModel):
        inner: Inner
    class Outer(BaseModel):
        middle: Middle
    return lambda: Outer.model_validate({"middle": {"inner": {"x": 1}}})

def deep_repr():  # host code that needs C stack: the repr of a list nested 200 deep (about 32 KiB)
    nested = []
    for _ in range(200):
        nested = [nested]
    return lambda: repr(nested)

class Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass

def registration(lowered_at=0):  # a plugin whose __init__ registers a plugin
    manager = PluginManager(handlers=[Handler()])
    @Plugin.for_handler(Handler)
    class Deep(Plugin):
        name, description, version = "deep", "a plugin that registers another", "1"
        def __init__(self):
            super().__init__()
            if reached + 1 == lowered_at:  # the host lowers `ulimit -s` below the stack in use
                import resource
                hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
                resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, hard))
            if deeper():
                manager.register_plugin(Deep)
    manager.register_plugin(Deep)

def plugin_from_factory():  # a factory that creates a plugin, whose creation calls the factory
    registry = ServiceRegistry()
    class Deep(Plugin):
        name, description, version = "deep", "a plugin made by a factory", "1"
        service: Service
    def factory():
        if deeper():
            Deep()
        return Service()
    registry.register(Service, factory)
    Deep.set_registry(registry)
    Deep()

def converter():  # a require_as converter that reads configuration with require_as
    os.environ["VEXA_STACK_PROBE"] = "1"
    def convert(text):
        if deeper():
            ConfigService.require_as("VEXA_STACK_PROBE", convert)
        return text
    ConfigService.require_as("VEXA_STACK_PROBE", convert)

def getattr_reading_configuration():  # the configuration's `os`, whose __getattr__ reads configuration
    class Os:
        def __getattr__(self, name):
            if deeper():
                ConfigService.get_string("VEXA_STACK_PROBE")
            return getattr(os, name)
    config.os = Os()
    ConfigService.get_string("VEXA_STACK_PROBE")

def logging_again():  # a masked record whose text, when made, logs again
    logging.raiseExceptions = False  # an error in the deepest record's text is the handler's to report
    logger = logging.getLogger("stack probe")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(RegexLoggerHandler(pii_regex_process_enabled=True))
    class Text:
        def __str__(self):
            if deeper():
                logger.info(Text())
            return "call 081234567890"
    logger.info(Text())

def traced(is_async):
    host = types.ModuleType("stack_probe_host")
    sys.modules[host.__name__] = host
    host.deeper = deeper
    exec(
        "def rec(n):\n    deeper()\n    return 0 if n == 0 else rec(n - 1) + 1\n"
        "async def arec(n):\n    deeper()\n    return 0 if n == 0 else await arec(n - 1) + 1\n",
        host.__dict__)
    Instrumentor().instrument(methods=[host.rec, host.arec])
    n = depth - 1 if depth else 10**6
    return lambda: asyncio.run(host.arec(n)) if is_async else host.rec(n)

RECURSIONS = {
    "injection": injection,
    "injection validating a model": lambda: injection(validation()),
    "injection taking a deep repr": lambda: injection(deep_repr()),
    "registration": registration,
    "registration, ulimit -s lowered to 512 KiB at level 200": lambda: registration(200),
    "plugin from a factory": plugin_from_factory,
    "require_as converter": converter,
    "__getattr__ reading configuration": getattr_reading_configuration,
    "logging again": logging_again,
    "traced function": traced(False) if recursion == "traced function" else None,
    "traced coroutine function": traced(True) if recursion == "traced coroutine function" else None,
}

def run():  # the outcome, and the levels of host code reached
    try:
        RECURSIONS[recursion]()
        return f"result {reached}"
    except RecursionError:
        return f"RecursionError {reached}"
"""

RECURSIONS = [
    "injection",
    "registration",
    "plugin from a factory",
    "require_as converter",
    "__getattr__ reading configuration",
    "logging again",
    "traced function",
    "traced coroutine function",
]
STACKS = [("thread", 256), ("thread", 512), ("thread", 1024), ("main", 512), ("main lowered", 512)]


# The injection recursion again, with host code at each level that needs more C stack
# than the library keeps below its own frames.
HEAVY_RECURSIONS = ["injection validating a model", "injection taking a deep repr"]
COUNTED_FROM = 16  # the library's calls in progress from which each is counted with the Python frames under it
LOWERED_RECURSION = "registration, ulimit -s lowered to 512 KiB at level 200"


@pytest.mark.parametrize("where, stack_kib", STACKS, ids=[f"{where}-{kib}KiB" for where, kib in STACKS])
@pytest.mark.parametrize("recursion", RECURSIONS)
def test_reentry_ends_in_a_result_or_recursion_error(recursion, where, stack_kib):
    outcome = run_probe(PROBE, [recursion, "library", 0], where, stack_kib)
    assert outcome.split()[0] in ("result", "RecursionError"), outcome


# Host code at every level of a recursion that needs about 32 KiB or 64 KiB of C stack:
# the library's entries leave it a quarter of the thread's stack, and never less
# than 64 KiB. (The nesting of each was measured in a thread that grows no deeper.)
HOST_WORK = {
    "repr 230": "the repr of a list nested 230 deep (about 32 KiB)",
    "repr 450": "the repr of a list nested 450 deep (about 64 KiB)",
    "compile 42": "compiling an expression in 42 parentheses (about 64 KiB)",
    "model 32": "validating a pydantic model nested 32 deep (about 64 KiB)",
}
WORK_STACKS = [("thread", 256), ("thread", 512), ("thread", 1024), ("main", 512)]


@pytest.mark.parametrize("where, stack_kib", WORK_STACKS, ids=[f"{where}-{kib}KiB" for where, kib in WORK_STACKS])
@pytest.mark.parametrize("host_work", HOST_WORK)
@pytest.mark.parametrize("recursion", RECURSIONS)
def test_host_code_that_needs_stack_at_every_level_never_crashes(recursion, host_work, where, stack_kib):
    outcome = run_probe(PROBE, [recursion, "library", 0, host_work], where, stack_kib)
    assert outcome.split()[0] in ("result", "RecursionError"), outcome


# Recursions that crashed with host work at each level, where plain Python ends in
# RecursionError (the levels given are where each crashed, and where Python ends).
CRASHED = [
    ("injection", "repr 200", "thread", 256),  # at level 269; Python 497
    ("registration", "repr 200", "thread", 512),  # 165; 329
    ("traced function", "repr 200", "thread", 512),  # 487; 493
    ("injection", "model 48", "thread", 512),  # 496; 497 (a model that needs about 90 KiB)
    ("registration", "repr 200", "main", 512),  # 163; 330
    ("registration", "compile 30", "thread", 512),  # 158; 329
]


@pytest.mark.parametrize("recursion, host_work, where, stack_kib", CRASHED,
                         ids=[f"{recursion}-{work}-{where}-{kib}KiB" for recursion, work, where, kib in CRASHED])
def test_recursions_that_crashed_with_host_work_end_as_plain_python_does(recursion, host_work, where, stack_kib):
    library, python = (run_probe(PROBE, [recursion, side, 0, host_work], where, stack_kib) for side in ("library", "python"))
    assert python.startswith("RecursionError "), python
    assert library.startswith("RecursionError "), library


@pytest.mark.parametrize("where, stack_kib", [("thread", 512), ("thread", 1024)], ids=["thread-512KiB", "thread-1MiB"])
@pytest.mark.parametrize("recursion", HEAVY_RECURSIONS)
def test_host_code_deep_in_a_recursion_has_the_stack_plain_python_leaves_it(recursion, where, stack_kib):
    """Each level of the library's recursion counts against the recursion limit as
    the Python function it stands for: the recursion ends in RecursionError where the
    plain Python one does, with the stack left that the host's code needs there."""
    library, python = (run_probe(PROBE, [recursion, side, 0], where, stack_kib) for side in ("library", "python"))
    assert python.startswith("RecursionError "), python
    assert library.startswith("RecursionError "), library
    assert int(library.split()[-1]) <= int(python.split()[-1]) + COUNTED_FROM, (library, python)


def test_a_stack_limit_lowered_below_the_stack_in_use_ends_in_recursion_error():
    """A frame below the bound of the thread's own stack, once the host lowered
    `ulimit -s` under the stack in use, has no room left: RecursionError."""
    library, python = (run_probe(PROBE, [LOWERED_RECURSION, side, 0], "main", 8192) for side in ("library", "python"))
    assert python.startswith("RecursionError "), python
    assert library.startswith("RecursionError "), library


# Threads in which the plain-Python instrumentor's recursion ends in the recursion
# limit with more than a quarter of the stack to spare (in smaller ones the
# library's ends sooner, in RecursionError, keeping that quarter free for the
# host's code at every level; a level takes the same CPython and wrapt frames on
# both).
DEPTH_STACKS = [("thread", 1024), ("thread", 2048)]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's frames are larger than a release build's")
@pytest.mark.parametrize("where, stack_kib", DEPTH_STACKS, ids=[f"{where}-{kib}KiB" for where, kib in DEPTH_STACKS])
@pytest.mark.parametrize("recursion", ["traced function", "traced coroutine function"])
def test_a_traced_recursion_goes_as_deep_as_under_the_plain_python_instrumentor(recursion, where, stack_kib):
    library, python = (run_probe(PROBE, [recursion, side, 0], where, stack_kib) for side in ("library", "python"))
    assert python.startswith("RecursionError "), python
    assert library.startswith("RecursionError "), library
    assert int(library.split()[-1]) >= int(python.split()[-1]), (library, python)
