import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest
import sqlalchemy as sa

from tests.bounds import PROCESS_SECONDS

ADMIN_URL = os.environ.get("VEXA_TEST_POSTGRES", "postgresql://postgres@127.0.0.1:5432/postgres")


@pytest.fixture
def run_python(tmp_path):
    """Run Python code in a fresh interpreter, for process-wide state (singletons,
    sys.modules, the environment). Returns the completed process."""

    def run(code, *, env=None, cwd=None, check=True):
        process = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            cwd=cwd or tmp_path,
            env={**os.environ, **(env or {})},
            timeout=PROCESS_SECONDS,
        )
        if check and process.returncode != 0:
            raise AssertionError(f"exit {process.returncode}\n{process.stdout}\n{process.stderr}")
        return process

    return run


@pytest.fixture
def clean_environ():
    """Restore os.environ after the test, whatever the code under test wrote to it."""
    saved = dict(os.environ)
    yield os.environ
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def key():
    """A key of a keyed plugin manager that no other test uses."""
    return f"test-{uuid.uuid4()}"


@pytest.fixture
def env(monkeypatch):
    """Set environment variables for the test (None unsets one); restored afterwards."""

    def set_variables(**variables):
        for name, value in variables.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)

    return set_variables


# Fresh PostgreSQL databases: every test that asks for `database_url` gets a
# database of its own, with a random name, dropped again when the test ends; the
# engines the library built on it are disposed first. The server is the one on
# 127.0.0.1:5432 (VEXA_TEST_POSTGRES overrides the administration URL).


@pytest.fixture(scope="session")
def admin_engine():
    engine = sa.create_engine(ADMIN_URL, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    yield engine
    engine.dispose()


class DatabaseDropper:
    """Drops the tests' databases on threads of their own. A drop waits for a
    checkpoint of the whole server, a second or more on a busy one, and the next
    test need not wait for it (drops of other test processes under way at once
    share one checkpoint). At most `waiting` drops are under way or queued at a
    time, on at most `threads` connections of their own (one: as many as a drop in
    the test's own teardown took, since the server's connections are shared by
    every suite on the machine), and every one of them has ended when the session
    ends. A drop refused a connection (the server has too many) tries again a few
    times. The drops go through the driver alone, not through SQLAlchemy, so that
    no test that records the engines' or pools' events sees them."""

    def __init__(self, threads=1, waiting=4, attempts=6):
        import psycopg2

        self.connect, self.refused = lambda: psycopg2.connect(ADMIN_URL), psycopg2.OperationalError
        self.attempts = attempts
        self.slots = threading.BoundedSemaphore(waiting)
        self.threads = ThreadPoolExecutor(threads, thread_name_prefix="drop-test-database")
        self.failures = []

    def drop(self, name):
        self.slots.acquire()
        self.threads.submit(self._drop, name)

    def _connection(self):
        for attempt in range(self.attempts):
            try:
                return self.connect()
            except self.refused:
                if attempt == self.attempts - 1:
                    raise
                time.sleep(2**attempt)

    def _drop(self, name):
        try:
            connection = self._connection()
            try:
                connection.autocommit = True
                with connection.cursor() as cursor:
                    cursor.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            finally:
                connection.close()
        except Exception as error:  # reported when the session ends
            self.failures.append((name, error))
        finally:
            self.slots.release()

    def close(self):
        self.threads.shutdown(wait=True)
        assert self.failures == [], f"test databases not dropped: {self.failures}"


@pytest.fixture(scope="session")
def database_dropper():
    dropper = DatabaseDropper()
    yield dropper
    dropper.close()


@pytest.fixture
def database_url(admin_engine, database_dropper):
    from vexa_core.authentication.database import DatabaseAdapter

    name = f"vexa_test_{uuid.uuid4().hex[:16]}"
    with admin_engine.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
    url = sa.make_url(ADMIN_URL).set(database=name).render_as_string(hide_password=False)
    yield url
    if DatabaseAdapter.engine is not None:
        DatabaseAdapter.engine.dispose()
    database_dropper.drop(name)


@pytest.fixture
def forget_token_state():
    """Remove from Redis the token state of every client in a database (none when
    it has no clients table): `forget_token_state(database_url, redis_client)`."""

    def forget(database_url, redis_client):
        engine = sa.create_engine(database_url, poolclass=sa.pool.NullPool)
        with engine.connect() as connection:
            client_ids = []
            if sa.inspect(connection).has_table("clients"):
                client_ids = connection.execute(sa.text("SELECT id FROM clients")).scalars().all()
        engine.dispose()
        for client_id in client_ids:
            for key in redis_client.scan_iter(f"token::{client_id}::*"):
                redis_client.delete(key)

    return forget
