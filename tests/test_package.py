"""The package root, and how the library's modules import."""

import importlib
import importlib.metadata
import sys

import pytest

import vexa_core


def test_root_publishes_four_names_and_loads_only_the_plugin_framework(run_python):
    out = run_python(
        """
        import sys, vexa_core
        print(vexa_core.__all__)
        print(vexa_core.__doc__)
        loaded = set(sys.modules)
        for name in ["vexa_core.plugin.manager", "vexa_core.services.config"]:
            print(name, name in loaded)
        for name in ["vexa_core.cache", "vexa_core.exception", "vexa_core.authentication",
                     "vexa_core.helpers", "vexa_core.telemetry", "vexa_core.logger"]:
            print(name, name in loaded)
        """
    ).stdout.splitlines()
    assert out == [
        "['PluginManager', 'PluginHandler', 'Plugin', 'ConfigService']",
        "VEXA Core Library Module.",
        "vexa_core.plugin.manager True",
        "vexa_core.services.config True",
        "vexa_core.cache False",
        "vexa_core.exception False",
        "vexa_core.authentication False",
        "vexa_core.helpers False",
        "vexa_core.telemetry False",
        "vexa_core.logger False",
    ]


def test_star_import_binds_exactly_the_public_names():
    namespace = {}
    exec("from vexa_core import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(vexa_core.__all__)


def test_public_names_are_the_classes_of_their_modules():
    import vexa_core.plugin.handler
    import vexa_core.plugin.manager
    import vexa_core.plugin.plugin
    import vexa_core.services
    import vexa_core.services.config

    assert vexa_core.PluginManager is vexa_core.plugin.manager.PluginManager
    assert vexa_core.PluginHandler is vexa_core.plugin.handler.PluginHandler
    assert vexa_core.Plugin is vexa_core.plugin.plugin.Plugin
    assert vexa_core.ConfigService is vexa_core.services.ConfigService is vexa_core.services.config.ConfigService


def test_root_has_the_attributes_of_a_package():
    spec = vexa_core.__spec__
    assert vexa_core.__path__ == [] and spec.submodule_search_locations is vexa_core.__path__
    assert vexa_core.__package__ == "vexa_core"
    assert vexa_core.__cached__ is None
    assert spec.origin == vexa_core.__file__ and spec.has_location
    assert vexa_core.__loader__ is spec.loader
    assert isinstance(vexa_core.__builtins__, dict)
    for absent in ("__version__", "__author__", "__license__"):
        assert not hasattr(vexa_core, absent)


def test_without_python_dotenv_the_import_fails_and_leaves_nothing_behind(run_python):
    out = run_python(
        """
        import sys
        sys.modules["dotenv"] = None  # makes `import dotenv` fail
        try:
            import vexa_core
        except ImportError as error:
            print("ImportError", type(error).__name__)
        print("vexa_core" in sys.modules)
        print(any(hasattr(f, "_vexa_core_finder") for f in sys.meta_path))
        del sys.modules["dotenv"]
        import vexa_core
        print(vexa_core.__all__[0], sum(hasattr(f, "_vexa_core_finder") for f in sys.meta_path))
        """
    ).stdout.splitlines()
    assert out == ["ImportError ModuleNotFoundError", "False", "False", "PluginManager 1"]


def test_submodules_import_like_those_of_ordinary_packages():
    import vexa_core.exception.base as base
    from vexa_core.exception import VexaException

    assert VexaException is base.VexaException
    assert sys.modules["vexa_core.exception"].base is base
    assert importlib.reload(base) is base
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vexa_core.no_such_module")


def test_many_threads_importing_one_module_get_the_same_module(run_python):
    out = run_python(
        """
        import threading, importlib, vexa_core
        barrier = threading.Barrier(8)
        found = []
        def load():
            barrier.wait()
            found.append(importlib.import_module("vexa_core.exception.base"))
        threads = [threading.Thread(target=load) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(found), len({id(m) for m in found}))
        """
    ).stdout
    assert out.split() == ["8", "1"]


def test_the_package_ships_the_extension_alone():
    files = [str(f) for f in importlib.metadata.files("vexa-core")]
    assert not [f for f in files if f.endswith(".py")]
    assert any(f.startswith("vexa_core.") and f.endswith(".so") for f in files)


def _finder():
    return next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))


def _registered_modules():
    return _finder().modules


def test_the_module_table_names_every_source_file():
    # Each C++ file of a module is one entry: the table is derived from the sources.
    names = _registered_modules()
    assert len(names) == len(set(names))
    for expected in ("vexa_core._testing", "vexa_core.plugin", "vexa_core.plugin.manager",
                     "vexa_core.authentication.database_migration.migration_versions.V1_init_table_auth"):
        assert expected in names
    assert "vexa_core" not in names and not any(".binding" in name for name in names)


@pytest.mark.parametrize("name", _registered_modules())
def test_every_registered_module_imports_with_its_name_spec_and_file(name):
    module = importlib.import_module(name)
    assert module.__name__ == name
    spec = module.__spec__
    assert spec.name == name and spec.loader is _finder() and module.__loader__ is spec.loader
    assert spec.origin == vexa_core.__file__ and spec.has_location
    assert module.__file__ == vexa_core.__file__
    is_package = spec.submodule_search_locations is not None
    assert is_package == hasattr(module, "__path__")
    assert module.__package__ == (name if is_package else name.rpartition(".")[0])
    assert sys.modules[name] is module
