"""The authentication layer's fixtures, on the fresh databases of `database_url`."""

import base64

import pytest
import sqlalchemy as sa

from vexa_core.authentication import AuthenticationDbSettings
from vexa_core.authentication import service as slots
from vexa_core.authentication.security import EncryptionManager
from vexa_core.cache.config import CacheSettings
from tests.bounds import patient_redis

PASSWORD = base64.b32encode(b"test encryption password").decode()
SALT = base64.b32encode(b"test salt").decode()


@pytest.fixture
def engine(database_url):
    """A plain engine on the test database, for setting it up and looking at it."""
    engine = sa.create_engine(database_url)
    yield engine
    engine.dispose()


@pytest.fixture
def encryption(env):
    """The encryption variables set and a new encryption manager for the test."""
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=PASSWORD, VEXA_AUTH_ENCRYPTION_SALT=SALT)
    EncryptionManager._reset_singleton()
    yield
    EncryptionManager._reset_singleton()


@pytest.fixture
def data_store(database_url, encryption):
    """The library's data store on a fresh database that its own migrations brought to version 7."""
    from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db

    store = SQLAlchemySQLDataStore(database_url)
    initialize_authentication_db(store)
    return store


@pytest.fixture
def checked_out(data_store):
    """The number of the data store's pooled connections checked out right now."""
    return lambda: data_store.engine.pool.checkedout()


@pytest.fixture
def table_columns():
    """A table model's columns as SQLAlchemy sees them: (name, type, primary key, index,
    unique, nullable, foreign keys, default) in table order, the default as
    ("callable", function), ("sql", text) or ("value", constant)."""

    def default(column):
        if column.default is None:
            return None
        arg = column.default.arg
        if column.default.is_callable:
            return ("callable", getattr(arg, "__wrapped__", arg))
        if column.default.is_clause_element:
            return ("sql", str(arg))
        return ("value", arg)

    return lambda model: [
        (c.name, type(c.type).__name__, c.primary_key, bool(c.index), bool(c.unique), c.nullable,
         [fk.target_fullname for fk in c.foreign_keys], default(c)) for c in model.__table__.columns]


@pytest.fixture
def table_relationships():
    """A table model's relationships: (attribute, target class name, back-populates, loading)."""
    return lambda model: [(r.key, r.mapper.class_.__name__, r.back_populates, r.lazy)
                          for r in sa.inspect(model).relationships]


# The authentication layer started on the test's database and Redis database 11:
# `auth` gives the service slots; the process-wide settings and the slots are put
# back after the test. `client_key` is the API key of a new client.

SLOT_NAMES = [
    "create_client_service",
    "client_aware_service",
    "verify_client_service",
    "create_user_service",
    "get_user_service",
    "authenticate_user_service",
    "create_token_service",
    "verify_token_service",
    "revoke_token_service",
    "third_party_integration_service",
]

REDIS_DB = 11


@pytest.fixture
def slot_names():
    return list(SLOT_NAMES)


@pytest.fixture
def auth_settings(monkeypatch, database_url):
    """The two settings objects of the start-up, made for the test."""
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    monkeypatch.setattr(CacheSettings, "_instance", None)
    return (
        AuthenticationDbSettings(database_authentication_url=database_url, auth_secret_key="user tests' signing key"),
        CacheSettings(redis_host="127.0.0.1", redis_port=6379, redis_db=REDIS_DB),
    )


@pytest.fixture
def saved_slots():
    """The service slots and their flag as they were, put back after the test."""
    saved = {name: getattr(slots, name) for name in [*SLOT_NAMES, "_initialized"]}
    yield
    for name, value in saved.items():
        setattr(slots, name, value)


@pytest.fixture
def auth(auth_settings, encryption, saved_slots, database_url, forget_token_state):
    from vexa_core.authentication import init_auth_services

    init_auth_services(*auth_settings)
    cache = patient_redis(slots.create_token_service.cache_service)
    yield slots
    forget_token_state(database_url, cache.client)


@pytest.fixture
def new_client(auth):
    count = iter(range(1000))

    def create(name=None):
        return auth.create_client_service.create_client(name or f"client-{next(count)}")

    return create


@pytest.fixture
def client_key(new_client):
    return new_client().api_key
