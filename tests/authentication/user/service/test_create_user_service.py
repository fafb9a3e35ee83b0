"""Creating users under a client: the hash is stored, the key is handed out once."""

import inspect
import uuid

import pytest
from argon2 import PasswordHasher

from vexa_core.authentication import AuthenticationDbSettings
from vexa_core.authentication.user.helper.helper import UserHelper
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.authentication.user.service import CreateUserService
from vexa_core.exception import InvalidClientException, UserAlreadyExistsException


def test_the_class_reads_as_python(auth):
    service = auth.create_user_service
    assert type(service) is CreateUserService
    assert CreateUserService.USER_SECRET_PREVIEW_LENGTH == 8
    assert list(inspect.signature(CreateUserService).parameters) == ["user_repository", "client_aware_service"]
    assert list(vars(service)) == ["client_aware_service", "user_repository", "user_helper", "hash_service"]
    assert type(service.user_helper) is UserHelper
    assert service.hash_service is AuthenticationDbSettings().password_hash_service
    assert service.client_aware_service is auth.client_aware_service


def test_the_key_is_returned_once_and_only_the_hash_is_stored(auth, client_key):
    created = auth.create_user_service.create_user(client_key, "  Ada Lovelace ")
    assert type(created) is UserModel
    parsed = UserHelper().to_user(created.secret)
    assert parsed.id == created.id and parsed.identifier == "  Ada Lovelace "
    assert created.identifier == "  Ada Lovelace " and created.is_active is True
    assert created.client_id == auth.client_aware_service.get_client_id_by_api_key(client_key)
    assert created.secret_preview == UserHelper.SECRET_PREFIX + "..." + parsed.secret[-8:]
    assert len(created.secret_preview) == 19 and created.secret.endswith(created.secret_preview[-8:])

    stored = auth.get_user_service.get_user(client_key, created.id)
    assert stored.secret.startswith("$argon2id$") and PasswordHasher().verify(stored.secret, parsed.secret)
    assert parsed.secret not in stored.secret
    assert stored.model_dump(exclude={"secret"}) == created.model_dump(exclude={"secret"})


def test_each_user_gets_a_new_id_and_secret(auth, client_key):
    first = auth.create_user_service.create_user(client_key, "one")
    second = auth.create_user_service.create_user(client_key, "two")
    assert first.id != second.id and first.id.version == 4
    assert UserHelper().to_user(first.secret).secret != UserHelper().to_user(second.secret).secret


def test_an_identifier_is_taken_once_per_client(auth, client_key, new_client):
    auth.create_user_service.create_user(client_key, "ada")
    with pytest.raises(UserAlreadyExistsException) as raised:
        auth.create_user_service.create_user(client_key, "ada")
    assert (str(raised.value), raised.value.status_code) == ("User already exists.", 409)
    # Another client passes the check; the database keeps identifiers unique across clients.
    with pytest.raises(ValueError, match=r"^User already exists or invalid data\.$"):
        auth.create_user_service.create_user(new_client().api_key, "ada")


def test_a_refused_client_key_reads_and_writes_nothing(auth, client_key):
    calls = []

    class Watching:
        def __getattr__(self, name):
            calls.append(name)
            raise AssertionError(name)

    service = CreateUserService(Watching(), auth.client_aware_service)
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        service.create_user(client_key[:-1] + ("A" if client_key[-1] != "A" else "B"), "ada")
    assert calls == []
