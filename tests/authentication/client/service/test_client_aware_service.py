"""Resolving client API keys, and the host's client management."""

import pytest

from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.client.repository.models import Client, ClientModel
from vexa_core.authentication.client.service.client_aware_service import ClientAwareService
from vexa_core.authentication.client.service.verify_client_service import VerifyClientService
from vexa_core.exception import InvalidClientException

HELPER = ClientHelper()


@pytest.fixture
def client(create):
    return create("aware", True)


def test_construction(repository):
    service = ClientAwareService(repository)
    assert ClientAwareService.ERROR_CLIENT_NOT_FOUND == "Client not found."
    assert list(vars(service)) == ["client_repository", "verify_client_service", "client_helper"]
    assert type(service.verify_client_service) is VerifyClientService
    assert service.verify_client_service.client_repository is repository


def test_a_key_resolves_to_its_client(aware, client):
    assert aware.get_client_id_by_api_key(client.api_key) == client.id
    stored = aware.get_client_by_api_key(client.api_key)
    assert type(stored) is ClientModel and stored.id == client.id and stored.can_get_integrations is True
    assert stored.secret == HELPER.to_client(client.api_key).secret
    assert aware.get_client_by_id(client.id) == stored


@pytest.mark.parametrize("operation", ["get_client_id_by_api_key", "get_client_by_api_key"])
def test_refused_keys(aware, client, deactivate, operation):
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        getattr(aware, operation)(client.api_key + "x")
    with pytest.raises(InvalidClientException, match="^Invalid API Key.$"):
        getattr(aware, operation)("short")
    deactivate(client.id)
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        getattr(aware, operation)(client.api_key)


def test_a_client_deactivated_between_the_two_reads(aware, client, deactivate, monkeypatch):
    verify = aware.verify_client_service.verify_api_key

    def verify_then_deactivate(api_key):
        verify(api_key)
        deactivate(client.id)

    monkeypatch.setattr(aware.verify_client_service, "verify_api_key", verify_then_deactivate)
    with pytest.raises(InvalidClientException) as error:
        aware.get_client_by_api_key(client.api_key)
    assert str(error.value) == "Client not found." and error.value.status_code == 404


def test_get_client_by_id_of_an_inactive_client(aware, client, deactivate):
    deactivate(client.id)
    with pytest.raises(InvalidClientException, match=r"^Client not found\.$"):
        aware.get_client_by_id(client.id)


def test_the_list_of_active_clients_with_their_keys(aware, create, deactivate):
    assert aware.get_client_list() == []
    first, second, gone = create("first"), create("second"), create("gone")
    deactivate(gone.id)
    listed = aware.get_client_list()
    assert all(type(c) is Client for c in listed)
    assert sorted(listed, key=lambda c: c.name) == [first, second]


@pytest.mark.parametrize("name", [None, "", "   ", "aware"])
def test_update_keeps_the_name(aware, client, repository, monkeypatch, name):
    writes = []
    update = repository.update_client
    monkeypatch.setattr(repository, "update_client", lambda c: writes.append(c) or update(c))
    updated = aware.update_client(client.api_key, name, None)
    assert updated == client and len(writes) == 1


def test_update_renames_and_flips(aware, client, verify):
    updated = aware.update_client(client.api_key, "  new name ", False)
    assert (updated.name, updated.can_get_integrations, updated.is_active) == ("  new name ", False, True)
    assert aware.get_client_by_id(client.id).name == "  new name "
    assert updated.api_key != client.api_key and HELPER.to_client(updated.api_key).name == "  new name "
    assert verify.is_api_key_valid(client.api_key) and verify.is_api_key_valid(updated.api_key)
    assert aware.update_client(updated.api_key, None, None).can_get_integrations is False


def test_update_with_a_refused_key(aware, client):
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        aware.update_client(client.api_key + "x", "x", True)
    with pytest.raises(TypeError):
        aware.update_client(client.api_key, "x")  # every argument is required


def test_update_to_a_taken_name(aware, client, create):
    create("taken")
    with pytest.raises(ValueError, match=r"^Client update failed due to constraint or data error\.$"):
        aware.update_client(client.api_key, "taken", None)


def test_a_row_gone_when_the_update_is_written(aware, client, data_store, monkeypatch):
    import sqlalchemy as sa

    get = aware.client_repository.get_client_by_id
    reads = []

    def read_then_delete(client_id):  # the second read (after verification) is the last to see the row
        found = get(client_id)
        reads.append(client_id)
        if len(reads) == 2:
            with data_store.engine.begin() as connection:
                connection.execute(sa.text("DELETE FROM clients WHERE id = :id"), {"id": client_id})
        return found

    aware.client_repository.get_client_by_id = read_then_delete
    with pytest.raises(ValueError) as error:
        aware.update_client(client.api_key, "x", None)
    assert str(error.value) == "Client not found." and type(error.value) is ValueError
