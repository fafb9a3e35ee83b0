"""The client records: fields, defaults, configuration and building from rows."""

import datetime
import inspect
import types
import uuid

import pydantic
import pytest
from pydantic_core import PydanticUndefined as REQUIRED

from vexa_core.authentication.client.repository import models
from vexa_core.authentication.client.repository.models import Client, ClientBasic, ClientModel

ID = uuid.uuid4()


def fields(record):
    return {name: (info.annotation, info.is_required(), info.default) for name, info in record.model_fields.items()}


def test_fields_in_order_with_types_and_defaults():
    optional_datetime = datetime.datetime | None
    assert fields(Client) == {
        "id": (uuid.UUID, True, REQUIRED), "name": (str, True, REQUIRED),
        "api_key": (str, True, REQUIRED), "is_active": (bool, True, REQUIRED),
        "created_at": (optional_datetime, False, None), "can_get_integrations": (bool, False, False),
    }
    assert list(ClientBasic.model_fields) == ["id", "name", "secret", "can_get_integrations"]
    assert list(ClientModel.model_fields) == ["id", "name", "secret", "can_get_integrations", "is_active", "created_at"]
    assert fields(ClientModel)["created_at"] == (optional_datetime, False, None)


def test_classes_as_a_class_statement_makes_them():
    assert [Client.__doc__, ClientBasic.__doc__, ClientModel.__doc__] == [
        "Client model for public use.", "Client model with only the basic values for validation.",
        "Client model for internal purposes."]
    for record in (Client, ClientBasic, ClientModel):
        assert record.__module__ == "vexa_core.authentication.client.repository.models"
        assert record.__qualname__ == record.__name__
        assert type(record) is type(pydantic.BaseModel)
    assert ClientModel.__bases__ == (ClientBasic,) and Client.__bases__ == (pydantic.BaseModel,)
    assert dict(ClientBasic.model_config) == {"from_attributes": True} == dict(ClientModel.model_config)
    assert dict(Client.model_config) == {}
    assert models.datetime is datetime.datetime and models.UUID is uuid.UUID
    assert models.BaseModel is pydantic.BaseModel and models.ConfigDict is pydantic.ConfigDict


def test_defaults():
    assert ClientBasic(id=ID, name="n", secret="s").can_get_integrations is False
    client = Client(id=ID, name="n", api_key="k", is_active=True)
    assert client.can_get_integrations is False and client.created_at is None
    assert ClientModel(id=ID, name="n", secret="s", is_active=True, created_at=None).created_at is None


def test_dump_order_and_validation_from_attributes():
    now = datetime.datetime.now()
    row = types.SimpleNamespace(id=ID, name="n", secret="s", can_get_integrations=True, is_active=False, created_at=now)
    record = ClientModel.model_validate(row)
    assert list(record.model_dump().items()) == [("id", ID), ("name", "n"), ("secret", "s"),
                                                 ("can_get_integrations", True), ("is_active", False),
                                                 ("created_at", now)]
    with pytest.raises(pydantic.ValidationError):
        Client.model_validate(types.SimpleNamespace(id=ID, name="n", api_key="k", is_active=True))


@pytest.mark.parametrize("values", [
    {"name": "n", "secret": "s"},                      # id missing
    {"id": "not a uuid", "name": "n", "secret": "s"},
    {"id": ID, "name": None, "secret": "s"},
])
def test_bad_values_are_refused(values):
    with pytest.raises(ValueError):
        ClientBasic(**values)


def test_assignment_is_not_validated():
    record = ClientModel(id=ID, name="n", secret="s", is_active=True)
    record.name = 5
    assert record.name == 5
