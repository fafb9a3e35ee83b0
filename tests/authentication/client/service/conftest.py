"""The client services over the real repository on a migrated database."""

import pytest
import sqlalchemy as sa

from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vexa_core.authentication.client.service import ClientAwareService, CreateClientService, VerifyClientService


@pytest.fixture
def repository(data_store, checked_out):
    repository = SqlAlchemyClientRepository(data_store)
    yield repository
    assert checked_out() == 0


@pytest.fixture
def create(repository):
    return CreateClientService(repository).create_client


@pytest.fixture
def verify(repository):
    return VerifyClientService(repository)


@pytest.fixture
def aware(repository):
    return ClientAwareService(repository)


@pytest.fixture
def deactivate(data_store):
    def deactivate(client_id):
        with data_store.engine.begin() as connection:
            connection.execute(sa.text("UPDATE clients SET is_active = FALSE WHERE id = :id"), {"id": client_id})
    return deactivate
