"""The distribution as a host installs it: dependency ranges that resolve beside
other releases, the telemetry extra, and the exact releases of constraints.txt
that the tests and CI run with."""

import importlib.metadata
import json
import os
import re
import subprocess
import sys
import tomllib
import venv
import zipfile
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

from tests.bounds import PROCESS_SECONDS
ROOT = Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
# The note on the import error of a module that needs the extra.
NOTE = re.compile(r"vexa_core\.telemetry(\.\w+)* " + re.escape("needs the 'telemetry' extra: pip install \"vexa-core[telemetry]\""))


def _pins():
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        line = line.partition("#")[0].strip()
        if line:
            requirement = Requirement(line)
            [specifier] = requirement.specifier
            assert specifier.operator == "==", line
            pins[canonicalize_name(requirement.name)] = Version(specifier.version)
    return pins


PINS = _pins()
REQUIREMENTS = [
    (group, Requirement(text))
    for group, texts in [("base", PROJECT["dependencies"]), *PROJECT["optional-dependencies"].items()]
    for text in texts
]


@pytest.mark.parametrize("group, requirement", REQUIREMENTS, ids=[f"{g}:{r.name}" for g, r in REQUIREMENTS])
def test_every_dependency_is_a_range_from_the_release_the_tests_run_with(group, requirement):
    bounds = {specifier.operator: Version(specifier.version) for specifier in requirement.specifier}
    assert set(bounds) == {">=", "<"}, "a lower bound and an upper bound, nothing pinned"
    pinned = PINS[canonicalize_name(requirement.name)]
    assert bounds[">="] == pinned and pinned < bounds["<"]
    assert requirement.marker is None


def test_the_heavy_observability_dependencies_are_in_the_telemetry_extra():
    base = {canonicalize_name(Requirement(text).name) for text in PROJECT["dependencies"]}
    telemetry = {canonicalize_name(Requirement(text).name) for text in PROJECT["optional-dependencies"]["telemetry"]}
    assert len(base | telemetry) == 25 and not base & telemetry
    assert {"fastapi", "sentry-sdk", "langchain-core", "opentelemetry-exporter-otlp-proto-grpc",
            "opentelemetry-instrumentation-langchain"} <= telemetry
    assert {"sqlalchemy", "pydantic", "redis", "requests", "python-dotenv", "joserfc"} <= base
    # The installed distribution declares the same.
    declared = importlib.metadata.requires("vexa-core")
    assert any(line.startswith("fastapi") and 'extra == "telemetry"' in line for line in declared)
    assert any(line.startswith("sqlalchemy") and "extra" not in line for line in declared)


def _telemetry_packages():
    """The top-level packages that the telemetry extra's distributions install."""
    telemetry = {canonicalize_name(Requirement(text).name) for text in PROJECT["optional-dependencies"]["telemetry"]}
    found = set()
    for package, distributions in importlib.metadata.packages_distributions().items():
        if package.isidentifier() and telemetry & {canonicalize_name(d) for d in distributions}:
            found.add(package)
    return sorted(found)


def test_the_extras_packages_are_known():
    assert _telemetry_packages() == ["fastapi", "langchain_core", "opentelemetry", "sentry_sdk", "wrapt"]


@pytest.mark.parametrize("package", _telemetry_packages())
def test_without_a_package_of_the_extra_telemetry_fails_naming_the_extra(run_python, package):
    out = run_python(
        f"""
        import json, sys
        sys.modules[{package!r}] = None  # as if not installed
        try:
            import vexa_core.telemetry
        except ImportError as error:
            print(json.dumps([type(error).__name__, error.name, getattr(error, "__notes__", None)]))
        """
    ).stdout
    kind, name, notes = json.loads(out)
    assert kind == "ModuleNotFoundError" and name.partition(".")[0] == package
    assert len(notes) == 1 and NOTE.fullmatch(notes[0])


def test_without_the_extra_the_rest_of_the_library_imports(run_python):
    out = run_python(
        f"""
        import importlib, json, sys
        for package in {_telemetry_packages()!r}:
            sys.modules[package] = None  # as if not installed
        import vexa_core
        finder = next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))
        failed = {{}}
        for name in finder.modules:
            try:
                importlib.import_module(name)
            except ImportError as error:
                failed[name] = [type(error).__name__, getattr(error, "__notes__", None)]
        print(json.dumps(failed))
        """
    ).stdout
    _assert_only_telemetry_refused(json.loads(out))


def test_a_missing_dependency_of_the_base_carries_no_note(run_python):
    out = run_python(
        """
        import sys
        sys.modules["redis"] = None
        try:
            import vexa_core.cache.redis
        except ImportError as error:
            print(type(error).__name__, error.name, hasattr(error, "__notes__"))
        """
    ).stdout
    assert out.split() == ["ModuleNotFoundError", "redis", "False"]


def _assert_only_telemetry_refused(failed):
    assert {"vexa_core.telemetry", "vexa_core.telemetry.opentelemetry.instrument.functions",
            "vexa_core.telemetry.sentry.initializer"} <= set(failed)
    for name, (kind, notes) in failed.items():
        assert name.startswith("vexa_core.telemetry") and kind == "ModuleNotFoundError", name
        assert len(notes) == 1 and NOTE.fullmatch(notes[0]), notes


# ---------------------------------------------------------------- a real install


def _run(*command, **kwargs):
    process = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=PROCESS_SECONDS,
                             **kwargs)
    assert process.returncode == 0, f"{command}\n{process.stdout}\n{process.stderr}"
    return process.stdout


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the release run installs the release wheel")
def test_the_wheel_installs_beside_a_newer_patch_release_and_without_the_extra(tmp_path):
    # The release wheel of the tree: the tests' build directory is reused, so only
    # the module table is compiled again and the extension linked without the test
    # module (named off, as the directory was last configured with it on).
    _run(sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q", "-w", tmp_path / "wheel",
         "-C", "cmake.define.VEXA_TESTING=OFF", ROOT)
    [wheel] = (tmp_path / "wheel").glob("vexa_core-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        [extension] = [name for name in archive.namelist() if name.endswith(".so")]
        assert b"vexa_core._testing" not in archive.read(extension)
    venv.create(tmp_path / "venv")
    python = tmp_path / "venv" / "bin" / "python"
    # A host that needs a newer patch release of SQLAlchemy than the tests run with;
    # everything else resolves from the index, without constraints.
    pinned = PINS["sqlalchemy"]
    newer = f"sqlalchemy>{pinned},<{pinned.major}.{pinned.minor + 1}"
    pip = [sys.executable, "-m", "pip", "--python", python, "--disable-pip-version-check"]
    _run(*pip, "install", "-q", wheel, newer)
    _run(*pip, "check")
    out = _run(
        python, "-c",
        """
import importlib, importlib.metadata, json, sys
import vexa_core
finder = next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))
failed = {}
for name in finder.modules:
    try:
        importlib.import_module(name)
    except ImportError as error:
        failed[name] = [type(error).__name__, getattr(error, "__notes__", None)]
installed = {dist.metadata["Name"].lower() for dist in importlib.metadata.distributions()}
try:
    import vexa_core._testing
    testing = "imported"
except ModuleNotFoundError as error:
    testing = error.name
print(json.dumps([importlib.metadata.version("sqlalchemy"), failed, sorted(installed), finder.modules, testing]))
""",
        cwd=tmp_path,
    )
    version, failed, installed, modules, testing = json.loads(out)
    # The release wheel holds no test module.
    assert "vexa_core.plugin" in modules and not [name for name in modules if "_testing" in name]
    assert testing == "vexa_core._testing"
    assert Version(version) > pinned and Version(version).release[:2] == pinned.release[:2]
    telemetry = {canonicalize_name(Requirement(text).name) for text in PROJECT["optional-dependencies"]["telemetry"]}
    assert "sqlalchemy" in installed and not telemetry & {canonicalize_name(name) for name in installed}
    _assert_only_telemetry_refused(failed)
