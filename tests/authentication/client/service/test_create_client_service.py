"""Creating API clients."""

import logging
import re
import uuid

import pydantic
import pytest

from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.client.repository.models import Client
from vexa_core.authentication.client.service import create_client_service as module
from vexa_core.authentication.client.service.create_client_service import CreateClientService


def test_construction(repository):
    service = CreateClientService(client_repository=repository)
    assert service.client_repository is repository and type(service.client_helper) is ClientHelper


def test_a_new_client_and_its_key(create, verify, repository):
    client = create("my client")
    assert type(client) is Client and client.is_active is True and client.can_get_integrations is False
    assert client.id.version == 4 and client.name == "my client"
    parsed = ClientHelper().to_client(client.api_key)
    assert (parsed.id, parsed.name) == (client.id, client.name) and re.fullmatch(r"[\w-]{43}", parsed.secret)
    assert verify.is_api_key_valid(client.api_key) is True
    stored = repository.get_client_by_id(client.id)
    assert stored.created_at == client.created_at and stored.secret == parsed.secret


def test_the_name_reaches_the_repository_unchanged(create):
    assert create("  padded  ", True).name == "  padded  "
    assert create("", can_get_integrations=True).can_get_integrations is True


def test_same_name_twice(create, caplog):
    first = create("twin")
    with pytest.raises(ValueError, match="^Client already exists or invalid data.$"):
        create("twin")
    assert [r.args[0] for r in caplog.records] == ["Client creation"]


def test_a_duplicate_secret_is_refused_without_showing_it(create, repository, monkeypatch, caplog):
    monkeypatch.setattr(ClientHelper, "generate_secret", lambda self: "the-same-secret-every-time")
    create("first")
    with pytest.raises(ValueError) as error:
        create("second")
    assert str(error.value) == "Client already exists or invalid data."
    [record] = caplog.records
    assert (record.levelno, record.name) == (logging.WARNING, "root")
    assert "the-same-secret-every-time" not in record.getMessage()
    assert "Failing row" not in record.getMessage() and "DETAIL" not in record.getMessage()
    assert record.getMessage().endswith("[SQLSTATE 23505] [constraint ix_clients_secret]")


@pytest.mark.parametrize("name, flag", [(None, False), (5, False), ("n", "maybe")])
def test_bad_values_are_refused_before_anything_is_stored(create, repository, name, flag):
    with pytest.raises(pydantic.ValidationError):
        create(name, flag)
    assert repository.get_client_list() == []


def test_the_module():
    assert module.uuid4 is uuid.uuid4
