import os
import subprocess
import sys
import textwrap
import uuid

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Run Python code in a fresh interpreter, for process-wide state (singletons,
    sys.modules, the environment). Returns the completed process."""

    def run(code, *, env=None, cwd=None, check=True):
        process = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            cwd=cwd or tmp_path,
            env={**os.environ, **(env or {})},
            timeout=120,
        )
        if check and process.returncode != 0:
            raise AssertionError(f"exit {process.returncode}\n{process.stdout}\n{process.stderr}")
        return process

    return run


@pytest.fixture
def clean_environ():
    """Restore os.environ after the test, whatever the code under test wrote to it."""
    saved = dict(os.environ)
    yield os.environ
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def key():
    """A key of a keyed plugin manager that no other test uses."""
    return f"test-{uuid.uuid4()}"


@pytest.fixture
def env(monkeypatch):
    """Set environment variables for the test (None unsets one); restored afterwards."""

    def set_variables(**variables):
        for name, value in variables.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)

    return set_variables
