"""SqlAlchemyTokenRepository against a real database at schema version 7."""

import inspect
import logging
import uuid

import pytest
from sqlalchemy.exc import IntegrityError

from vexa_core.authentication.database import SQLAlchemySQLDataStore
from vexa_core.authentication.token.repository.base_repository import BaseRepository
from vexa_core.authentication.token.repository.models import Token
from vexa_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vexa_core.exception import DatabaseConnectionException

OPERATIONS = ["get_token", "create_token", "revoke_token", "update_token"]


@pytest.fixture
def repository(data_store):
    return SqlAlchemyTokenRepository(data_store)


@pytest.fixture
def stored(repository, parties):
    """A stored, unrevoked token of the first client's user."""
    token = Token(id=uuid.uuid4(), user_id=parties.user.id, client_id=parties.client_id, is_revoked=False,
                  expires_at=2_000_000_000)
    repository.create_token(token)
    return token


def test_interface():
    assert BaseRepository.__abstractmethods__ == frozenset(OPERATIONS)
    assert [name for name in vars(BaseRepository) if not name.startswith("_")] == OPERATIONS
    assert [name for name in vars(SqlAlchemyTokenRepository) if not name.startswith("_")] == OPERATIONS
    for name in OPERATIONS:
        assert inspect.signature(getattr(BaseRepository, name)) == inspect.signature(getattr(SqlAlchemyTokenRepository, name))
    assert str(inspect.signature(SqlAlchemyTokenRepository.get_token)) == (
        "(self, client_id: uuid.UUID, user_id: uuid.UUID, token_id: uuid.UUID)"
        " -> Optional[vexa_core.authentication.token.repository.models.Token]")

    class Partial(BaseRepository):
        def get_token(self, client_id, user_id, token_id):
            return None

    with pytest.raises(TypeError):
        Partial()


def test_get_token(repository, stored, parties):
    assert repository.get_token(parties.client_id, parties.user.id, stored.id) == stored


@pytest.mark.parametrize("wrong", ["client", "user", "token"])
def test_get_token_needs_all_three_ids(repository, stored, parties, wrong):
    ids = {"client": parties.client_id, "user": parties.user.id, "token": stored.id}
    ids[wrong] = {"client": parties.other_client_id, "user": parties.other_user.id, "token": uuid.uuid4()}[wrong]
    assert repository.get_token(ids["client"], ids["user"], ids["token"]) is None


def test_create_token_stores_an_unrevoked_row(repository, parties, row):
    token = Token(id=uuid.uuid4(), user_id=parties.user.id, client_id=parties.client_id, is_revoked=True, expires_at=None)
    assert repository.create_token(token) is None
    assert tuple(row(token.id)) == (token.id, parties.user.id, parties.client_id, False, None)
    assert repository.get_token(parties.client_id, parties.user.id, token.id).expires_at is None


@pytest.mark.parametrize("fault", ["duplicate id", "unknown user", "unknown client"])
def test_create_token_refused(repository, stored, parties, row, caplog, fault):
    token = Token(id=uuid.uuid4(), user_id=parties.user.id, client_id=parties.client_id, is_revoked=False, expires_at=1)
    if fault == "duplicate id":
        token.id = stored.id
    elif fault == "unknown user":
        token.user_id = uuid.uuid4()
    else:
        token.client_id = uuid.uuid4()
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError) as raised:
        repository.create_token(token)
    assert str(raised.value) == "Token already exists or invalid data."
    assert isinstance(raised.value.__cause__, IntegrityError)
    [record] = caplog.records
    assert (record.levelno, record.name) == (logging.WARNING, "root")
    assert record.getMessage().startswith("Token creation constraint or data error: ")
    if fault != "duplicate id":
        assert row(token.id) is None
    else:
        assert row(stored.id).expires_at == stored.expires_at


def test_revoke_token(repository, stored, parties, row):
    assert repository.revoke_token(parties.client_id, parties.user.id, uuid.uuid4()) is False
    assert repository.revoke_token(parties.other_client_id, parties.user.id, stored.id) is False
    assert row(stored.id).is_revoked is False
    assert repository.revoke_token(parties.client_id, parties.user.id, stored.id) is True
    assert row(stored.id).is_revoked is True
    assert repository.revoke_token(parties.client_id, parties.user.id, stored.id) is True


def test_update_token_moves_the_expiry(repository, stored, row):
    moved = stored.model_copy(update={"expires_at": 2_100_000_000})
    assert repository.update_token(moved) is True
    assert row(stored.id).expires_at == 2_100_000_000
    assert repository.update_token(moved.model_copy(update={"expires_at": None})) is True
    assert row(stored.id).expires_at is None


def test_update_token_of_an_unknown_token(repository, stored, parties):
    assert repository.update_token(stored.model_copy(update={"id": uuid.uuid4()})) is False
    assert repository.update_token(stored.model_copy(update={"client_id": parties.other_client_id})) is False


def test_update_token_never_touches_a_revoked_token(repository, stored, parties, row):
    """A caller that read the token before its revocation cannot write it back."""
    read_before = repository.get_token(parties.client_id, parties.user.id, stored.id)
    repository.revoke_token(parties.client_id, parties.user.id, stored.id)
    assert repository.update_token(read_before.model_copy(update={"expires_at": 2_100_000_000})) is False
    assert (row(stored.id).is_revoked, row(stored.id).expires_at) == (True, stored.expires_at)


def test_update_token_writes_no_revocation_state(repository, stored, row):
    assert repository.update_token(stored.model_copy(update={"is_revoked": True, "expires_at": 5})) is True
    assert (row(stored.id).is_revoked, row(stored.id).expires_at) == (False, 5)


def test_invalid_data(repository, stored, parties, caplog):
    too_large = stored.model_copy(update={"expires_at": 2**40})
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError, match=r"^Token update failed due to constraint or data error\.$"):
        repository.update_token(too_large)
    assert caplog.records[0].getMessage().startswith("Token update constraint or data error: ")


ARGUMENTS = {
    "get_token": lambda p, t: (p.client_id, p.user.id, t.id),
    "create_token": lambda p, t: (t,),
    "revoke_token": lambda p, t: (p.client_id, p.user.id, t.id),
    "update_token": lambda p, t: (t,),
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_unreachable_database(data_store, parties, caplog, operation):
    data_store.engine.dispose()  # the new store replaces the process-wide engine
    store = SQLAlchemySQLDataStore(engine_or_url="postgresql://postgres@127.0.0.1:1/nowhere")
    repository = SqlAlchemyTokenRepository(store)
    token = Token(id=uuid.uuid4(), user_id=parties.user.id, client_id=parties.client_id, is_revoked=False, expires_at=1)
    with caplog.at_level(logging.ERROR), pytest.raises(DatabaseConnectionException) as raised:
        getattr(repository, operation)(*ARGUMENTS[operation](parties, token))
    assert raised.value.status_code == 503
    assert str(raised.value).startswith("Database connection error: ")
    assert raised.value.__cause__ is not None
    [record] = caplog.records
    assert (record.levelno, record.name) == (logging.ERROR, "root")
    assert record.getMessage() == "An error occurred: " + str(raised.value).removeprefix("Database connection error: ")


@pytest.mark.parametrize("operation", OPERATIONS)
def test_session_failures_pass_unlogged(parties, caplog, operation):
    class Store:
        def db(self):
            raise RuntimeError("no session")

    repository = SqlAlchemyTokenRepository(Store())
    token = Token(id=uuid.uuid4(), user_id=parties.user.id, client_id=parties.client_id, is_revoked=False, expires_at=1)
    with caplog.at_level(logging.DEBUG), pytest.raises(RuntimeError, match="^no session$"):
        getattr(repository, operation)(*ARGUMENTS[operation](parties, token))
    assert caplog.records == []


def test_no_connection_left_checked_out(repository, stored, parties, data_store):
    repository.get_token(parties.client_id, parties.user.id, stored.id)
    repository.update_token(stored)
    repository.revoke_token(parties.client_id, parties.user.id, stored.id)
    with pytest.raises(ValueError):
        repository.create_token(stored)
    assert data_store.engine.pool.checkedout() == 0
