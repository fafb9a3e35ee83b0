"""Looking users up under a client, and the complete view with integrations."""

import uuid

import pytest

from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vexa_core.authentication.user.repository.models import UserComplete, UserModel
from vexa_core.authentication.user.service import GetUserService
from vexa_core.exception import InvalidClientException


@pytest.fixture
def user(auth, client_key):
    return auth.create_user_service.create_user(client_key, "ada")


def test_the_class_reads_as_python(auth):
    service = auth.get_user_service
    assert type(service) is GetUserService
    assert list(vars(service)) == ["client_aware_service", "user_repository", "third_party_integration_service"]
    assert service.third_party_integration_service is auth.third_party_integration_service


def test_lookups_find_the_user_of_the_client(auth, client_key, user):
    service = auth.get_user_service
    client_id = auth.client_aware_service.get_client_id_by_api_key(client_key)
    found = [
        service.get_user(client_key, user.id),
        service.get_user_by_client_id(client_id, user.id),
        service.get_user_by_identifier(client_key, "ada"),
    ]
    for record in found:
        assert type(record) is UserModel and record.id == user.id and record.secret.startswith("$argon2id$")


def test_other_clients_and_unknown_users_find_nothing(auth, client_key, user, new_client):
    service = auth.get_user_service
    other_key = new_client().api_key
    other_id = auth.client_aware_service.get_client_id_by_api_key(other_key)
    assert service.get_user(other_key, user.id) is None
    assert service.get_user_by_client_id(other_id, user.id) is None
    assert service.get_user_by_identifier(other_key, "ada") is None
    assert service.get_user_complete(other_key, user.id) is None
    assert service.get_user(client_key, uuid.uuid4()) is None
    assert service.get_user_by_identifier(client_key, "ADA") is None


def test_an_unknown_user_has_no_complete_view_and_no_integration_lookup(auth, client_key):
    asked = []

    class Integrations:
        def get_integrations(self, *args):
            asked.append(args)
            return []

    service = GetUserService(auth.get_user_service.user_repository, auth.client_aware_service, Integrations())
    assert service.get_user_complete(client_key, uuid.uuid4()) is None
    assert asked == []


def test_the_complete_view_without_integrations(auth, client_key, user):
    complete = auth.get_user_service.get_user_complete(client_key, user.id)
    assert type(complete) is UserComplete
    assert complete.model_dump() == {
        "id": user.id, "identifier": "ada", "secret_preview": user.secret_preview, "is_active": True,
        "client_id": user.client_id, "integrations": []}
    assert not hasattr(complete, "secret")


def test_the_complete_view_carries_no_credentials(auth, client_key, user):
    integration_service = auth.third_party_integration_service
    for connector, account in [("mail", "ada@example.com"), ("mail", "ada@work.example"), ("calendar", "ada")]:
        integration_service.create_integration(
            ThirdPartyIntegrationAuth(client_id=user.client_id, user_id=user.id, connector=connector,
                                      user_identifier=account, auth_string="credential of " + account,
                                      auth_scopes=["read"]))
    listed = integration_service.get_integrations(user.client_id, user.id)
    complete = auth.get_user_service.get_user_complete(client_key, user.id)
    assert [type(i) for i in complete.integrations] == [ThirdPartyIntegrationAuthBasic] * 3
    basic = ["id", "client_id", "user_id", "connector", "user_identifier", "selected"]
    assert [i.model_dump() for i in complete.integrations] == [{f: getattr(r, f) for f in basic} for r in listed]
    dumped = str(complete.model_dump())
    assert "credential" not in dumped and "auth_scopes" not in dumped


@pytest.mark.parametrize("operation", ["get_user", "get_user_by_identifier", "get_user_complete"])
def test_a_refused_client_key_reads_nothing(auth, client_key, user, operation):
    class Nothing:
        def __getattr__(self, name):
            raise AssertionError(name)

    service = GetUserService(Nothing(), auth.client_aware_service, Nothing())
    argument = "ada" if operation == "get_user_by_identifier" else user.id
    with pytest.raises(InvalidClientException):
        getattr(service, operation)("not a key", argument)
