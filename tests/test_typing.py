"""Typing information for hosts: the stubs that the build writes and installs beside the
extension (PEP 561), checked against the module itself and read by type checkers."""

import importlib
import importlib.metadata
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement

import vexa_core
from tests.bounds import PROCESS_SECONDS

ROOT = Path(__file__).resolve().parent.parent
STUBS = Path(vexa_core.__file__).parent / "vexa_core"
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())

# The checkers read the installed stubs and run long under the sanitizer build's
# preloaded run-time libraries: the release run checks them.
slow_under_sanitizer = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""), reason="the release run type-checks the release build's stubs")

# What stubtest may report, each with the reason the stub keeps its declaration.
STUBTEST_ALLOWLIST = [
    # `global_services` is declared `list[Any]` with the empty tuple as its default (an
    # immutable default): the stub keeps the declared type, which stubtest compares
    # with the default's.
    "vexa_core.plugin.manager.PluginManager.__init__",
    "vexa_core.plugin.manager.PluginManager.__new__",
]


def _finder():
    return next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))


def _public_modules():
    return sorted(name for name in ["vexa_core", *_finder().modules]
                  if not any(part.startswith("_") for part in name.split(".")))


def _run(*command, cwd):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, cwd=cwd,
                          timeout=PROCESS_SECONDS)


# ---------------------------------------------------------------- the stubs as shipped


def test_every_public_module_has_a_stub_and_nothing_else_does():
    found = set()
    for path in STUBS.rglob("*"):
        relative = path.relative_to(STUBS.parent)
        if path.is_dir():
            continue
        assert path.suffix == ".pyi" or relative.as_posix() == "vexa_core/py.typed", relative
        if path.suffix == ".pyi":
            parts = relative.with_suffix("").parts
            found.add(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    assert sorted(found) == _public_modules()
    for name in found:
        # A package's stub is its folder's __init__.pyi, as for a Python package.
        is_package = hasattr(importlib.import_module(name), "__path__")
        stub = STUBS.joinpath(*name.split(".")[1:], "__init__.pyi") if is_package else \
            STUBS.joinpath(*name.split(".")[1:]).with_suffix(".pyi")
        assert stub.is_file(), name
    assert not any(part.startswith("_testing") for path in STUBS.rglob("*") for part in path.parts)


def test_the_distribution_records_the_stubs():
    files = {str(f) for f in importlib.metadata.files("vexa-core")}
    assert "vexa_core/py.typed" in files and "vexa_core/__init__.pyi" in files
    assert "vexa_core/authentication/service.pyi" in files
    assert not any(f.endswith(".py") for f in files)


def test_the_stubs_carry_the_declarations():
    """A few declarations as a stub writes them: parameters and defaults, coroutine
    functions, docstrings, bases, properties and the optional service slots."""
    service = (STUBS / "authentication" / "service.pyi").read_text()
    assert "\nfrom vexa_core.authentication.token.service.verify_token_service import VerifyTokenService\n" in service
    assert "\nverify_token_service: VerifyTokenService | None\n" in service
    assert re.search(r"^def set_services\(services_dict: dict, initialized: bool = \.\.\.\):$", service, re.M)
    manager = (STUBS / "plugin" / "manager.pyi").read_text()
    assert "    async def aregister_plugin(self, plugin_class: type[" in manager
    assert '    """Register a plugin class asynchronously.' in manager
    base = (STUBS / "exception" / "base.pyi").read_text()
    assert re.search(r"^class UnauthorizedException\(VexaException\):$", base, re.M)
    # An annotation that admits no None beside a None default is written as Optional.
    assert "redis_password: str | None = ..." in (STUBS / "cache" / "config.pyi").read_text()


def test_the_build_needs_what_the_module_imports():
    """The build imports the module to write its stubs: its requirements hold every
    runtime dependency, extra included, with the ranges the project declares."""
    project = PYPROJECT["project"]
    declared = {str(Requirement(text)) for text in
                project["dependencies"] + project["optional-dependencies"]["telemetry"]}
    build = {str(Requirement(text)) for text in PYPROJECT["build-system"]["requires"]}
    assert declared <= build
    assert {Requirement(text).name for text in build - declared} == {"scikit-build-core", "pybind11"}


# ---------------------------------------------------------------- checked against the module


@slow_under_sanitizer
def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("\n".join(STUBTEST_ALLOWLIST) + "\n")
    process = _run(sys.executable, "-m", "mypy.stubtest", "vexa_core", "--allowlist", allowlist, cwd=tmp_path)
    assert process.returncode == 0, process.stdout + process.stderr


# ---------------------------------------------------------------- read by type checkers


@slow_under_sanitizer
def test_mypy_reads_the_example_host(tmp_path):
    process = _run(sys.executable, "-m", "mypy", "--cache-dir", tmp_path / "cache", ROOT / "examples" / "host.py",
                   cwd=tmp_path)
    assert process.returncode == 0, process.stdout + process.stderr
    assert process.stdout.startswith("Success: no issues found")


# A small host: each line, and what each checker says of it (the revealed type, or
# the error's code); lines without an entry draw nothing.
HOST = [
    ("import vexa_core.authentication.service as service", None, None),
    ("from vexa_core import PluginManager", None, None),
    ("from vexa_core.authentication import init_auth_services", None, None),
    ("from vexa_core.cache.config import CacheSettings", None, None),
    ("from vexa_core.exception import UnauthorizedException, VexaException", None, None),
    ("reveal_type(init_auth_services)",
     "def (settings: vexa_core.authentication.config.AuthenticationDbSettings, "
     "cache_settings: vexa_core.cache.config.CacheSettings) -> Any",
     "(settings: AuthenticationDbSettings, cache_settings: CacheSettings) -> Unknown"),
    ("reveal_type(service.verify_token_service)",
     "vexa_core.authentication.token.service.verify_token_service.VerifyTokenService | None",
     "VerifyTokenService | None"),
    ("reveal_type(PluginManager().get_plugin('x'))", "vexa_core.plugin.plugin.Plugin | None", "Plugin | None"),
    ("reveal_type(PluginManager().aregister_plugin)",
     re.compile(r"def \(plugin_class: .*\) -> typing\.Coroutine\[Any, Any, None\]"),
     re.compile(r"\(plugin_class: .*\) -> CoroutineType\[Any, Any, None\]")),
    ("reveal_type(CacheSettings().redis_port)", "int", "int"),
    ("reveal_type(UnauthorizedException('refused'))", "vexa_core.exception.base.UnauthorizedException",
     "UnauthorizedException"),
    ("reveal_type(UnauthorizedException('refused').status_code)", "int", "int"),
    ("init_auth_services(1, 2, 3)", "error: call-arg arg-type arg-type", "error: reportCallIssue"),
    ("VexaException('refused', status_code='401')", "error: arg-type", "error: reportArgumentType"),
    ("CacheSettings(redis_port='6379')", "error: arg-type", "error: reportArgumentType"),
]


def _mypy(tmp_path, source):
    process = _run(sys.executable, "-m", "mypy", "--cache-dir", tmp_path / "cache", "--no-error-summary", source,
                   cwd=tmp_path)
    found = {}
    for line in process.stdout.splitlines():
        match = re.match(r".*?:(\d+): (error|note): (.*)$", line)
        assert match, process.stdout + process.stderr
        number, kind, text = int(match[1]), match[2], match[3]
        if kind == "note" and text.startswith("Revealed type is "):
            found[number] = text.removeprefix("Revealed type is ").strip('"')
        elif kind == "error":
            code = re.search(r"\[([\w-]+)\]$", text)[1]
            previous = found.get(number, "error:")
            found[number] = " ".join([previous, code])
    return found


def _pyright(tmp_path, source):
    import json

    process = _run(sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, source,
                   cwd=tmp_path)
    report = json.loads(process.stdout)
    found = {}
    for diagnostic in report["generalDiagnostics"]:
        number = diagnostic["range"]["start"]["line"] + 1
        if diagnostic["severity"] == "information":
            match = re.fullmatch(r'Type of ".*" is "(.*)"', diagnostic["message"], re.S)
            found[number] = match[1]
        else:
            assert diagnostic["severity"] == "error", diagnostic
            found[number] = " ".join([found.get(number, "error:"), diagnostic["rule"]])
    return found


@slow_under_sanitizer
@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_a_host_sees_real_types_and_wrong_arguments(tmp_path, checker):
    source = tmp_path / "host.py"
    source.write_text("\n".join(line for line, _, _ in HOST) + "\n")
    column = 1 if checker == "mypy" else 2
    expected = {number: entry[column] for number, entry in enumerate(HOST, 1) if entry[column] is not None}
    found = _mypy(tmp_path, source) if checker == "mypy" else _pyright(tmp_path, source)
    assert found.keys() == expected.keys(), found
    for number, want in expected.items():
        if isinstance(want, re.Pattern):
            assert want.fullmatch(found[number]), (number, found[number])
        else:
            assert found[number] == want, (number, found[number])
