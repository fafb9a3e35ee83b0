"""The integration-credential repository interface, as the host's tools see it."""

import inspect
import typing
import uuid
from typing import Optional

import pytest

from vexa_core.authentication.plugin.repository.base_repository import BaseRepository
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)

Record = ThirdPartyIntegrationAuth
UUID = uuid.UUID

# name, parameters after self (name, annotation, default), result, first line of the docstring
OPERATIONS = [
    ("has_integration", [("client_id", UUID), ("user_id", UUID), ("connector", str)], bool,
     "Returns whether the user has at least one third-party integration for the specified connector."),
    ("get_integration", [("client_id", UUID), ("user_id", UUID), ("connector", str), ("user_identifier", str)],
     Record | None, "Returns the third-party integration for the specified connector and user identifier."),
    ("get_selected_integration", [("client_id", UUID), ("user_id", UUID), ("connector", str)], Record | None,
     "Returns the selected (default) third-party integration for the specified connector."),
    ("get_latest_created_integration", [("client_id", UUID), ("user_id", UUID), ("connector", str)], Record | None,
     "Returns the latest created third-party integration for the specified connector."),
    ("get_integrations", [("client_id", UUID), ("user_id", UUID), ("connector", Optional[str], None)], list[Record],
     "Returns all third-party integrations for the specified client and user, across all connectors."),
    ("create_integration", [("integration", Record)], Record, "Creates a third-party integration."),
    ("update_integration", [("integration", Record)], Record | None, "Updates an existing third-party integration."),
    ("delete_integration", [("client_id", UUID), ("user_id", UUID), ("connector", str), ("user_identifier", str)],
     None, "Deletes a third-party integration by user identifier for the specified connector."),
    ("get_integrations_by_connector", [("connector", str)], list[Record],
     "Returns all third-party integrations for a specific connector."),
    ("delete_integrations", [("integration_ids", list[UUID])], None, "Deletes multiple third-party integrations."),
]
NAMES = [operation[0] for operation in OPERATIONS]


def expected_signature(parameters, result):
    return inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + [inspect.Parameter(p[0], inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=p[1],
                             default=p[2] if len(p) > 2 else inspect.Parameter.empty) for p in parameters],
        return_annotation=result)


def test_the_interface():
    assert issubclass(BaseRepository, __import__("abc").ABC)
    assert BaseRepository.__module__ == "vexa_core.authentication.plugin.repository.base_repository"
    assert [name for name in vars(BaseRepository) if not name.startswith("_")] == NAMES
    assert BaseRepository.__abstractmethods__ == frozenset(NAMES)
    with pytest.raises(TypeError, match="abstract"):
        BaseRepository()


@pytest.mark.parametrize("name, parameters, result, first_line", OPERATIONS, ids=NAMES)
def test_each_operation_as_inspect_sees_it(name, parameters, result, first_line):
    for cls in (BaseRepository, SqlAlchemyThirdPartyIntegrationRepository):
        method = getattr(cls, name)
        assert inspect.signature(method) == expected_signature(parameters, result)
        assert typing.get_type_hints(method)["return"] == (type(None) if result is None else result)
        assert inspect.getdoc(method).splitlines()[0] == first_line
    assert getattr(BaseRepository, name).__isabstractmethod__
    assert not getattr(SqlAlchemyThirdPartyIntegrationRepository, name).__dict__.get("__isabstractmethod__", False)


def test_documented_parameters_and_errors():
    doc = inspect.getdoc(BaseRepository.get_integrations)
    assert "If connector is provided, returns all third-party integrations for the specified connector." in doc
    for line in ("client_id: Client ID.", "user_id: User ID.", "connector: Connector name."):
        assert line in doc
    assert "user_identifier: User identifier." in inspect.getdoc(BaseRepository.get_integration)
    assert "integration: Third-party integration to update." in inspect.getdoc(BaseRepository.update_integration)
    assert "integration_ids: List of third-party integration IDs." in inspect.getdoc(BaseRepository.delete_integrations)
    for name in NAMES:
        doc = inspect.getdoc(getattr(BaseRepository, name))
        assert "ValueError" in doc and "DatabaseConnectionException" in doc


def test_an_incomplete_implementation_cannot_be_built_and_the_base_bodies_do_nothing():
    members = {name: (lambda self, *args: "mine") for name in NAMES[:-1]}
    Incomplete = type("Incomplete", (BaseRepository,), members)
    with pytest.raises(TypeError, match="delete_integrations"):
        Incomplete()
    Complete = type("Complete", (Incomplete,), {"delete_integrations": lambda self, ids: super(Complete, self).delete_integrations(ids)})
    repository = Complete()
    assert repository.delete_integrations([uuid.uuid4()]) is None
    assert BaseRepository.get_integrations(repository, uuid.uuid4(), uuid.uuid4()) is None


def test_the_implementation_adds_its_constructor_and_base_query():
    cls = SqlAlchemyThirdPartyIntegrationRepository
    assert cls.__bases__ == (BaseRepository,)
    members = [name for name in vars(cls) if not name.startswith("__") and name != "_abc_impl"]
    # and the selection change that the service runs its selection steps in
    assert members == NAMES + ["_get_integration_base_query", "_selection_change"]
    assert str(inspect.signature(cls.__init__)) == "(self, data_store: vexa_core.authentication.database.SQLAlchemySQLDataStore) -> None"
    assert inspect.getdoc(cls.__init__) == "Initialize the repository."
    signature = inspect.signature(cls._get_integration_base_query)
    assert list(signature.parameters) == ["self", "session", "client_id", "user_id", "connector"]
    assert signature.parameters["connector"].default is None
    from sqlalchemy.orm import Query, Session
    from vexa_core.authentication.plugin.repository.sqlalchemy.models import DBThirdPartyIntegrationAuth

    assert typing.get_type_hints(cls._get_integration_base_query) == {
        "session": Session, "client_id": UUID, "user_id": UUID, "connector": Optional[str],
        "return": Query[DBThirdPartyIntegrationAuth]}
    assert inspect.getdoc(cls._get_integration_base_query).splitlines()[0] == "Create a base query to get third-party integration."
