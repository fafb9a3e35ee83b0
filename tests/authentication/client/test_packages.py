"""The API-client packages: what loading each one loads (their docstrings are in tests/test_surface.py)."""

import pytest

PACKAGES = [
    "vexa_core.authentication.client",
    "vexa_core.authentication.client.exception",
    "vexa_core.authentication.client.helper",
    "vexa_core.authentication.client.repository",
    "vexa_core.authentication.client.repository.sqlalchemy",
]


@pytest.mark.parametrize("name", PACKAGES)
def test_a_package_loads_nothing_of_its_own(run_python, name):
    run_python(f"""
        import importlib, sys
        import vexa_core.authentication  # loaded first by any of its modules, with what it loads
        before = set(sys.modules)
        package = importlib.import_module({name!r})
        assert package.__path__ is not None
        assert set(sys.modules) - before <= {{{name!r}}}, set(sys.modules) - before
        public = [n for n in vars(package) if not n.startswith("_")]
        assert set(public) <= {{"exception", "helper", "repository", "service", "sqlalchemy", "models", "base_repository",
                               "base"}}, public
    """)
