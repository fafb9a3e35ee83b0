"""Fresh PostgreSQL databases for the authentication tests.

Every test that asks for `database_url` gets a database of its own, with a random
name, dropped again when the test ends; the engines the library built on it are
disposed first. The server is the one on 127.0.0.1:5432 (VEXA_TEST_POSTGRES
overrides the administration URL)."""

import base64
import os
import uuid

import pytest
import sqlalchemy as sa

from vexa_core.authentication.database import DatabaseAdapter
from vexa_core.authentication.security import EncryptionManager

ADMIN_URL = os.environ.get("VEXA_TEST_POSTGRES", "postgresql://postgres@127.0.0.1:5432/postgres")
PASSWORD = base64.b32encode(b"test encryption password").decode()
SALT = base64.b32encode(b"test salt").decode()


@pytest.fixture(scope="session")
def admin_engine():
    engine = sa.create_engine(ADMIN_URL, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    yield engine
    engine.dispose()


@pytest.fixture
def database_url(admin_engine):
    name = f"vexa_test_{uuid.uuid4().hex[:16]}"
    with admin_engine.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
    url = sa.make_url(ADMIN_URL).set(database=name).render_as_string(hide_password=False)
    yield url
    if DatabaseAdapter.engine is not None:
        DatabaseAdapter.engine.dispose()
    with admin_engine.connect() as connection:
        connection.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))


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
