"""What the native binding costs, measured in one run.

1. `import vexa_core` in a fresh interpreter, against importing python-dotenv
   alone (which vexa_core imports anyway): the difference is the library's own
   start-up.
2. Calls of C++ methods of public classes against plain Python methods doing the
   same work.
3. Pickling a library function and a method (both by reference) and copying one,
   against the same for a `def`.

    python -m bench.binding
"""

import os
import statistics
import subprocess
import sys

from bench.timing import interleaved
from reference.services_reference import ConfigService as PyConfig

IMPORT_RUNS = 30
CALLS = 200_000


def import_seconds(module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return float(out)


def bench_import():
    dotenv, vexa = [], []
    for _ in range(IMPORT_RUNS):  # interleaved, so that both see the same machine
        dotenv.append(import_seconds("dotenv"))
        vexa.append(import_seconds("vexa_core"))
    d, v = statistics.median(dotenv) * 1e3, statistics.median(vexa) * 1e3
    print(f"import python-dotenv alone        {d:7.2f} ms")
    print(f"import vexa_core (with dotenv)    {v:7.2f} ms")
    print(f"vexa_core's own start-up          {v - d:7.2f} ms   (target: under 10 ms)")


# ---------------------------------------------------------------- calls


def python_equivalents():
    """Plain Python classes doing what the C++ methods do."""

    class PyHandler:
        @classmethod
        def create_injections(cls, instance):
            return None

    class PyManager:
        def __init__(self, plugins, handlers):
            self._plugins, self._handlers = plugins, handlers

        def get_plugin(self, name):
            return self._plugins.get(name)

        def get_plugins(self, handler_type=None, plugin_names=None):
            plugins = list(self._plugins.values())
            if handler_type is not None:
                plugins = [p for p in plugins if p.handler_type and issubclass(p.handler_type, handler_type)]
            if plugin_names is not None:
                plugins = [p for p in plugins if p.name in plugin_names]
            return plugins

        def get_handler(self, handler_type):
            for handler in self._handlers.values():
                if isinstance(handler, handler_type):
                    return handler
            raise RuntimeError(handler_type.__name__)

    class PyPlugin:
        name = description = version = None
        _registry = None

        def __new__(cls, *args, **kwargs):
            plugin = super().__new__(cls)
            if cls._registry is not None:
                cls._registry.inject_services(plugin)
            return plugin

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if not self.name or not self.description or not self.version:
                raise ValueError(f"Plugin class {self.__class__.__name__} must set name, description, and version "
                                 "as class attributes")

    return PyHandler, PyManager, PyPlugin


def bench_calls():
    from vexa_core import ConfigService, Plugin, PluginHandler, PluginManager

    class Handler(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            return {}

        @classmethod
        def initialize_plugin(cls, instance, plugin):
            pass

    manager = PluginManager(handlers=[Handler()], key_instance="bench")
    for i in range(5):
        cls = type(f"P{i}", (Plugin,), {"name": f"p{i}", "description": "d", "version": "1"})
        manager.register_plugin(Plugin.for_handler(Handler)(cls))
    PyHandler, PyManager, PyPlugin = python_equivalents()
    metadata = {"name": "made", "description": "d", "version": "1"}
    Made, PyMade = type("Made", (Plugin,), metadata), type("Made", (PyPlugin,), metadata)
    py_manager = PyManager(dict(manager._plugins), dict(manager._handlers))
    os.environ["VEXA_BENCH_INT"] = "42"
    x = object()

    cases = [
        ("classmethod, empty body", lambda: PluginHandler.create_injections(x), lambda: PyHandler.create_injections(x)),
        ("get_plugin", lambda: manager.get_plugin("p3"), lambda: py_manager.get_plugin("p3")),
        ("get_plugins()", lambda: manager.get_plugins(), lambda: py_manager.get_plugins()),
        ("get_plugins(names)", lambda: manager.get_plugins(plugin_names=["p1"]), lambda: py_manager.get_plugins(plugin_names=["p1"])),
        ("get_handler", lambda: manager.get_handler(Handler), lambda: py_manager.get_handler(Handler)),
        ("a plugin made", lambda: type(Made()), lambda: type(PyMade()) and Made),
        ("ConfigService.get_string", lambda: ConfigService.get_string("VEXA_BENCH_INT"), lambda: PyConfig.get_string("VEXA_BENCH_INT")),
        ("ConfigService.get_int", lambda: ConfigService.get_int("VEXA_BENCH_INT"), lambda: PyConfig.get_int("VEXA_BENCH_INT")),
    ]
    print(f"\n{'call':28} {'C++':>9} {'Python':>9} {'ratio':>7}   (target: at most 1.5)")
    for label, native, python in cases:
        assert native() == python(), label
        n, p = (seconds * 1e9 for seconds in interleaved(native, python, rounds=7, calls=CALLS))
        print(f"{label:28} {n:7.0f}ns {p:7.0f}ns {n / p:7.2f}")


# ---------------------------------------------------------------- pickling


def bench_pickling():
    import copy
    import pickle
    import xml.etree.ElementTree as ElementTree

    from vexa_core.helpers.json import camel_to_snake_case
    from vexa_core.plugin.manager import PluginManager

    # Defs in a module as deep as the library's (the pickler imports the module
    # and walks the dotted name, as it does for the library's).
    python_function, python_method = ElementTree.tostring, ElementTree.ElementTree.write
    cases = [
        ("pickle.dumps(function)", lambda: pickle.dumps(camel_to_snake_case), lambda: pickle.dumps(python_function)),
        ("pickle.dumps(method)", lambda: pickle.dumps(PluginManager.get_plugin), lambda: pickle.dumps(python_method)),
        ("pickle.loads(function)", lambda data=pickle.dumps(camel_to_snake_case): pickle.loads(data),
         lambda data=pickle.dumps(python_function): pickle.loads(data)),
        ("copy.deepcopy(function)", lambda: copy.deepcopy(camel_to_snake_case), lambda: copy.deepcopy(python_function)),
    ]
    print(f"\n{'pickling':28} {'C++':>9} {'Python':>9} {'ratio':>7}   (target: at most 1.5)")
    for label, native, python in cases:
        n, p = (seconds * 1e9 for seconds in interleaved(native, python, rounds=7, calls=CALLS // 4))
        print(f"{label:28} {n:7.0f}ns {p:7.0f}ns {n / p:7.2f}")


if __name__ == "__main__":
    bench_import()
    bench_calls()
    bench_pickling()
