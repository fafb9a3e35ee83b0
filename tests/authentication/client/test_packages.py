"""The API-client packages: their documentation, and what loading each one loads."""

import pytest

PACKAGES = {
    "vexa_core.authentication.client": "Authentication Client.",
    "vexa_core.authentication.client.exception": None,
    "vexa_core.authentication.client.helper": "Client helpers.",
    "vexa_core.authentication.client.repository": "Client repository.",
    "vexa_core.authentication.client.repository.sqlalchemy": "SQLAlchemy Module.",
}


@pytest.mark.parametrize("name, doc", PACKAGES.items())
def test_a_package_loads_nothing_of_its_own(run_python, name, doc):
    run_python(f"""
        import importlib, sys
        import vexa_core.authentication  # loaded first by any of its modules, with what it loads
        before = set(sys.modules)
        package = importlib.import_module({name!r})
        assert package.__doc__ == {doc!r}, package.__doc__
        assert package.__path__ is not None
        assert set(sys.modules) - before <= {{{name!r}}}, set(sys.modules) - before
        public = [n for n in vars(package) if not n.startswith("_")]
        assert set(public) <= {{"exception", "helper", "repository", "service", "sqlalchemy", "models", "base_repository",
                               "base"}}, public
    """)
