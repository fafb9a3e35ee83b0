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
        before = set(sys.modules)
        package = importlib.import_module({name!r})
        assert package.__doc__ == {doc!r}, package.__doc__
        assert package.__path__ is not None
        own = {{m for m in set(sys.modules) - before if m.startswith({name!r} + ".")}}
        # The table models load with the authentication package; nothing else of this one.
        assert own <= {{"vexa_core.authentication.client.repository.sqlalchemy",
                        "vexa_core.authentication.client.repository.sqlalchemy.models",
                        "vexa_core.authentication.client.repository"}}, own
        public = [n for n in vars(package) if not n.startswith("_")]
        assert set(public) <= {{"exception", "helper", "repository", "service", "sqlalchemy", "models"}}, public
    """)
