"""The package root, and how the library's modules import."""

import importlib
import importlib.machinery
import importlib.metadata
import os
import pkgutil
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
    # Its path lies below the extension's file: the library's path hook serves it.
    assert vexa_core.__path__ == [vexa_core.__file__ + "/vexa_core"]
    assert spec.submodule_search_locations is vexa_core.__path__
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
        hooks = list(sys.path_hooks)
        print("vexa_core" in sys.modules)
        print(any(hasattr(f, "_vexa_core_finder") for f in sys.meta_path))
        del sys.modules["dotenv"]
        import vexa_core, pkgutil
        print(vexa_core.__all__[0], sum(hasattr(f, "_vexa_core_finder") for f in sys.meta_path))
        print(len(sys.path_hooks) - len(hooks), sys.path_hooks[1:] == hooks)
        print(sorted(m.name for m in pkgutil.iter_modules(vexa_core.__path__))[:2])
        """
    ).stdout.splitlines()
    assert out == ["ImportError ModuleNotFoundError", "False", "False", "PluginManager 1", "1 True",
                   "['_testing', 'authentication']"]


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


# ---------------------------------------------------------------- listing the submodules

def _children(package):
    """The table's modules directly in `package`, with whether each is a package."""
    packages = {name for name in _registered_modules() if importlib.import_module(name).__spec__.submodule_search_locations is not None}
    return sorted((name.rpartition(".")[2], name in packages) for name in _registered_modules()
                  if name.rpartition(".")[0] == package)


def _packages():
    return ["vexa_core"] + [name for name in _registered_modules() if _children(name)]


@pytest.mark.parametrize("package", _packages())
def test_each_package_lists_its_submodules_as_pythons_packages_do(package):
    module = importlib.import_module(package)
    [path] = module.__path__
    assert path == vexa_core.__file__ + "/" + package.replace(".", "/") and not os.path.exists(path)
    listed = list(pkgutil.iter_modules(module.__path__))
    assert [(info.name, info.ispkg) for info in listed] == _children(package)
    assert [info.name for info in pkgutil.iter_modules(module.__path__, "x.")] == ["x." + name for name, _ in _children(package)]
    importer = pkgutil.get_importer(path)
    assert all(info.module_finder is importer for info in listed) and importer.path == path
    assert sys.path_importer_cache[path] is importer


def test_walking_the_package_finds_every_module_of_the_table():
    walked = [info.name for info in pkgutil.walk_packages(vexa_core.__path__, "vexa_core.")]
    assert len(walked) == len(set(walked))
    assert sorted(walked) == sorted(_registered_modules())
    packages = {info.name for info in pkgutil.walk_packages(vexa_core.__path__, "vexa_core.") if info.ispkg}
    assert packages == {name for name in _registered_modules() if hasattr(importlib.import_module(name), "__path__")}


def test_the_path_entries_find_the_modules_the_finder_serves():
    import vexa_core.plugin

    # Through the path-based finder, as for a package whose finder is not first.
    spec = importlib.machinery.PathFinder.find_spec("vexa_core.plugin.manager", vexa_core.plugin.__path__)
    assert spec.name == "vexa_core.plugin.manager" and spec.loader is _finder()
    assert spec.origin == vexa_core.__file__ and spec.submodule_search_locations is None
    package = importlib.machinery.PathFinder.find_spec("vexa_core.plugin", vexa_core.__path__)
    assert package.submodule_search_locations == vexa_core.plugin.__path__
    for name, path in [("vexa_core.plugin.nothing", vexa_core.plugin.__path__),
                       ("vexa_core.plugin", vexa_core.plugin.__path__),  # not a submodule of its own
                       ("vexa_core.plugin.manager", vexa_core.__path__),  # not directly in the root
                       ("os", vexa_core.__path__)]:
        assert importlib.machinery.PathFinder.find_spec(name, path) is None
    importlib.invalidate_caches()
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vexa_core.plugin.nothing")


@pytest.mark.parametrize(
    "path",
    ["", "/tmp", "/nonexistent/dir", "{file}", "{file}/", "{file}/vexa_core/", "{file}/vexa_core/plugin/manager",
     "{file}/vexa_core/nothing", "{file}/other", "{file}x/vexa_core", 42, b"{file}/vexa_core"],
)
def test_the_path_hook_refuses_every_other_path(path):
    hook = type(pkgutil.get_importer(vexa_core.__path__[0]))
    assert hook in sys.path_hooks
    if isinstance(path, str):
        path = path.format(file=vexa_core.__file__)
    elif isinstance(path, bytes):
        path = path.replace(b"{file}", os.fsencode(vexa_core.__file__))
    with pytest.raises(ImportError) as error:
        hook(path)
    assert str(error.value) == "not a path of a vexa_core package" and error.value.path == path


def test_directories_keep_their_own_finders(tmp_path):
    assert isinstance(pkgutil.get_importer(str(tmp_path)), importlib.machinery.FileFinder)


def test_resources_and_metadata_answer_as_before():
    import importlib.resources

    import vexa_core.plugin

    assert str(importlib.resources.files("vexa_core")) == os.path.dirname(vexa_core.__file__)
    importlib.resources.files("vexa_core.plugin")
    assert importlib.metadata.packages_distributions()["vexa_core"] == ["vexa-core"]
    assert importlib.metadata.version("vexa-core")


def test_the_stub_folder_beside_the_extension_changes_nothing_that_imports(run_python):
    # The type stubs lie in a real `vexa_core/` folder beside the extension: a folder
    # without `__init__` is at most a namespace portion, which the extension beside
    # it outranks, and the package's path entries lie below the extension's file.
    site = os.path.dirname(vexa_core.__file__)
    assert os.path.isfile(os.path.join(site, "vexa_core", "__init__.pyi"))
    spec = importlib.machinery.PathFinder.find_spec("vexa_core", [site])
    assert spec.origin == vexa_core.__file__ and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)
    assert [info.name for info in pkgutil.iter_modules([site])].count("vexa_core") == 1
    # The same from the folder itself, first on the path.
    out = run_python(
        """
        import pkgutil, sys, vexa_core
        walked = [info.name for info in pkgutil.walk_packages(vexa_core.__path__, "vexa_core.")]
        finder = next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))
        print(vexa_core.__file__, len(walked) == len(set(walked)), sorted(walked) == sorted(finder.modules))
        """,
        cwd=site,
    ).stdout.split()
    assert out == [vexa_core.__file__, "True", "True"]
