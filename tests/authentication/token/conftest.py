"""Access-token fixtures: a database at schema version 7 with a client and a user
written directly, the Redis cache, the settings, and the token services built as
the start-up builds them."""

import base64
import datetime as datetime_module
import secrets
import threading
import uuid
from types import SimpleNamespace

import pytest
import sqlalchemy as sa

from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vexa_core.authentication.client.service.client_aware_service import ClientAwareService
from vexa_core.authentication.config import AuthenticationDbSettings
from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
from vexa_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vexa_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
from vexa_core.authentication.user.repository.models import User
from vexa_core.cache import RedisCacheService
from tests.bounds import patient_redis

SECRET_KEY = "token-tests-signing-key-0123456789abcdef"
REDIS_DB = 12  # this suite's own database number; only its own keys are removed
LIFETIME = 43200 * 60


@pytest.fixture
def settings(monkeypatch, env):
    """The process-wide settings, fresh for the test (the default lifetime and HS256)."""
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    env(AUTH_ALGORITHM=None, AUTH_ACCESS_TOKEN_EXPIRE_MINUTES=None)
    return AuthenticationDbSettings(database_authentication_url="postgresql://unused", auth_secret_key=SECRET_KEY)


@pytest.fixture
def data_store(database_url, encryption):
    store = SQLAlchemySQLDataStore(engine_or_url=database_url)
    initialize_authentication_db(store)
    return store


def encode(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def add_client(engine, name="acme"):
    """A client row, and the API key that names it."""
    client_id, secret = uuid.uuid4(), secrets.token_urlsafe(32)
    with engine.begin() as connection:
        connection.execute(
            sa.text("INSERT INTO clients (id, name, secret, is_active, created_at, can_get_integrations) "
                    "VALUES (:id, :name, :secret, true, now(), false)"),
            {"id": client_id, "name": name, "secret": secret},
        )
    return client_id, f"vexa-tests{encode(str(client_id))}.{encode(name)}.{secret}"


def add_user(engine, client_id, identifier):
    user_id = uuid.uuid4()
    with engine.begin() as connection:
        connection.execute(
            sa.text("INSERT INTO users (id, identifier, secret, secret_preview, is_active, client_id) "
                    "VALUES (:id, :identifier, 'hash', 'preview', true, :client_id)"),
            {"id": user_id, "identifier": f"{identifier}-{user_id}", "client_id": client_id},
        )
    return User(id=user_id, identifier=f"{identifier}-{user_id}", secret_preview="preview", is_active=True,
                client_id=client_id)


@pytest.fixture
def parties(engine, data_store):
    """Two clients, with one user each."""
    acme_id, acme_key = add_client(engine, "acme")
    other_id, other_key = add_client(engine, "other")
    return SimpleNamespace(
        client_id=acme_id, api_key=acme_key, user=add_user(engine, acme_id, "alice"),
        other_client_id=other_id, other_api_key=other_key, other_user=add_user(engine, other_id, "bob"),
    )


@pytest.fixture
def cache(env, parties):
    env(REDIS_HOST=None, REDIS_PORT=None, REDIS_DB=None, REDIS_PASSWORD=None, REDIS_TLS_ENABLED=None)
    service = patient_redis(RedisCacheService(host="127.0.0.1", port=6379, db=REDIS_DB))
    yield service
    for client_id in (parties.client_id, parties.other_client_id):
        for key in service.client.scan_iter(f"token::{client_id}::*"):
            service.client.delete(key)


@pytest.fixture
def services(settings, data_store, cache, parties):
    """The token services wired as the start-up wires them."""
    repository = SqlAlchemyTokenRepository(data_store)
    client_aware = ClientAwareService(SqlAlchemyClientRepository(data_store))
    create = CreateTokenService(cache, repository)
    return SimpleNamespace(
        repository=repository, cache=cache, client_aware=client_aware, create=create,
        verify=VerifyTokenService(client_aware, cache, create, repository),
        revoke=RevokeTokenService(client_aware, cache, repository),
        parties=parties,
    )


@pytest.fixture
def row(engine):
    """Reads a token's row straight from the table (None when there is none)."""

    def read(token_id):
        with engine.connect() as connection:
            return connection.execute(
                sa.text("SELECT id, user_id, client_id, is_revoked, expires_at FROM tokens WHERE id = :id"),
                {"id": token_id},
            ).one_or_none()

    return read


@pytest.fixture
def set_row(engine):
    """Writes a token row's columns straight to the table."""

    def write(token_id, **columns):
        assignments = ", ".join(f"{name} = :{name}" for name in columns)
        with engine.begin() as connection:
            connection.execute(sa.text(f"UPDATE tokens SET {assignments} WHERE id = :id"), {"id": token_id, **columns})

    return write


@pytest.fixture
def now():
    """The current time as the services read it: local wall clock, whole POSIX seconds."""
    return lambda: int(datetime_module.datetime.now().timestamp())


@pytest.fixture
def recorder():
    return Recorder


class Recorder:
    """Stands in front of a collaborator and records the names of the methods called."""

    def __init__(self, inner):
        self._inner, self.calls, self._lock = inner, [], threading.Lock()

    def __getattr__(self, name):
        attribute = getattr(self._inner, name)
        if not callable(attribute):
            return attribute

        def recorded(*args, **kwargs):
            with self._lock:
                self.calls.append(name)
            return attribute(*args, **kwargs)

        return recorded


@pytest.fixture
def clock(monkeypatch):
    """Stops the services' clock (the `datetime` their modules read) at a whole second;
    `clock.seconds` is that time in POSIX seconds, `clock.move(n)` moves it."""
    import vexa_core.authentication.token.service.create_token_service as create_module
    import vexa_core.authentication.token.service.verify_token_service as verify_module

    class Clock(datetime_module.datetime):
        current = datetime_module.datetime.now().replace(microsecond=0)

        @classmethod
        def now(cls, tz=None):
            return cls.current

    monkeypatch.setattr(create_module, "datetime", Clock)
    monkeypatch.setattr(verify_module, "datetime", Clock)

    class Control:
        @property
        def seconds(self):
            return int(Clock.current.timestamp())

        def move(self, seconds):
            Clock.current += datetime_module.timedelta(seconds=seconds)

    return Control()
