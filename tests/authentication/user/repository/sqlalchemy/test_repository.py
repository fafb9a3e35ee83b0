"""Users in the SQL database."""

import logging
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import scoped_session, sessionmaker

from vexa_core.authentication.user.repository.base_repository import BaseRepository
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vexa_core.exception import DatabaseConnectionException


@pytest.fixture
def repository(data_store):
    return SqlAlchemyUserRepository(data_store)


@pytest.fixture
def new_client_id(engine):
    """Adds a client row and gives its id."""

    def add():
        client_id = uuid.uuid4()
        with engine.begin() as connection:
            connection.execute(sa.text("INSERT INTO clients (id, name, secret, is_active) VALUES (:id, :name, :secret, true)"),
                               {"id": client_id, "name": f"client {client_id}", "secret": f"secret {client_id}"})
        return client_id

    return add


@pytest.fixture
def client_id(new_client_id):
    return new_client_id()


def user(client_id, identifier="ada", **fields):
    values = dict(id=uuid.uuid4(), identifier=identifier, secret="$argon2id$stored-hash", secret_preview="vexa_usr...abcdefgh",
                  is_active=True, client_id=client_id)
    return UserModel(**{**values, **fields})


def test_the_class_reads_as_python(repository, data_store):
    assert isinstance(repository, SqlAlchemyUserRepository) and isinstance(repository, BaseRepository)
    assert SqlAlchemyUserRepository.get_user.__doc__.startswith("Retrieves a user.")
    assert vars(repository) == {"db": data_store.db}


def test_create_returns_the_stored_row(repository, client_id, engine):
    created = repository.create_user(user(client_id, is_active=False))
    assert type(created) is UserModel
    with engine.connect() as connection:
        row = connection.execute(sa.text("SELECT * FROM users")).mappings().one()
    assert created.model_dump() == {**row}
    assert created.secret == "$argon2id$stored-hash" and created.is_active is False


def test_lookups_stay_within_the_client_and_ignore_the_active_flag(repository, client_id, new_client_id):
    other_client = new_client_id()
    stored = repository.create_user(user(client_id, is_active=False))
    assert repository.get_user(client_id, stored.id) == stored
    assert repository.get_user_by_identifier(client_id, "ada") == stored
    assert repository.get_user(other_client, stored.id) is None
    assert repository.get_user_by_identifier(other_client, "ada") is None
    assert repository.get_user(client_id, uuid.uuid4()) is None
    for near in ["Ada", "ada ", " ada", "ad"]:
        assert repository.get_user_by_identifier(client_id, near) is None


def test_a_taken_identifier_is_bad_input(repository, client_id, caplog, new_client_id):
    repository.create_user(user(client_id))
    other_client = new_client_id()
    with caplog.at_level(logging.WARNING, logger=""), pytest.raises(ValueError) as raised:
        repository.create_user(user(other_client))  # identifiers are unique across clients in the database
    assert str(raised.value) == "User already exists or invalid data."
    assert type(raised.value.__cause__) is sa.exc.IntegrityError
    [record] = caplog.records
    assert (record.levelno, record.name, record.msg, record.args[0]) == (
        logging.WARNING, "root", "%s constraint or data error: %s", "User creation")


def test_an_unknown_client_is_bad_input(repository):
    with pytest.raises(ValueError, match=r"^User already exists or invalid data\.$"):
        repository.create_user(user(uuid.uuid4()))


def test_values_the_database_rejects_in_a_query(repository, client_id, caplog):
    with caplog.at_level(logging.WARNING, logger=""), pytest.raises(ValueError) as raised:
        repository.get_user_by_identifier(client_id, "nul\x00byte")
    assert str(raised.value) == "Invalid user query parameters."
    assert isinstance(raised.value.__cause__, sa.exc.DataError)
    [record] = caplog.records
    assert (record.levelno, record.msg, record.args[0]) == (logging.WARNING, "Invalid data format for %s query: %s", "user")


def test_a_record_without_a_field_inserts_nothing(repository, client_id, engine):
    class Incomplete:
        id, identifier, secret = uuid.uuid4(), "ada", "hash"

    with pytest.raises(DatabaseConnectionException) as raised:
        repository.create_user(Incomplete())
    assert str(raised.value).startswith("Database connection error: ")
    assert "secret_preview" in str(raised.value)
    assert type(raised.value.__cause__) is AttributeError
    with engine.connect() as connection:
        assert connection.execute(sa.text("SELECT count(*) FROM users")).scalar() == 0


class Store:
    """A data store on a server that does not answer."""

    def __init__(self):
        self.engine = sa.create_engine("postgresql://postgres@127.0.0.1:9/none", poolclass=sa.pool.NullPool)
        self.db = scoped_session(sessionmaker(bind=self.engine))


@pytest.mark.parametrize(
    "operation, arguments",
    [
        ("get_user", (uuid.uuid4(), uuid.uuid4())),
        ("get_user_by_identifier", (uuid.uuid4(), "ada")),
        ("create_user", (user(uuid.uuid4()),)),
    ],
)
def test_a_database_that_does_not_answer(operation, arguments, caplog):
    repository = SqlAlchemyUserRepository(Store())
    with caplog.at_level(logging.ERROR, logger=""), pytest.raises(DatabaseConnectionException) as raised:
        getattr(repository, operation)(*arguments)
    assert raised.value.status_code == 503
    assert str(raised.value).startswith("Database connection error: ")
    assert isinstance(raised.value.__cause__, sa.exc.OperationalError)
    [record] = caplog.records
    assert (record.levelno, record.msg) == (logging.ERROR, "An error occurred: %s")


def test_errors_getting_the_session_pass_unmapped(caplog):
    class Broken:
        def db(self):
            raise RuntimeError("no session")

    repository = SqlAlchemyUserRepository(Broken())
    with caplog.at_level(logging.DEBUG, logger=""), pytest.raises(RuntimeError, match="no session"):
        repository.get_user(uuid.uuid4(), uuid.uuid4())
    assert not caplog.records
