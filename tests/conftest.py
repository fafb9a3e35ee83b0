import os
import subprocess
import sys
import textwrap
import uuid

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


# The process that drops a test process's databases: it reads their names, one a
# line, drops each (a drop refused a connection, when the server has too many,
# tries again a few times), answers each with a line (empty, or what failed), and
# ends at the end of its input. It talks to the server through the driver alone,
# so that no test that records the engines' or pools' events sees the drops.
DROPPER_CODE = """
import sys
import time

import psycopg2


def connect(url, attempts=6):
    for attempt in range(attempts):
        try:
            return psycopg2.connect(url)
        except psycopg2.OperationalError:
            if attempt == attempts - 1:
                raise
            time.sleep(2**attempt)


for line in sys.stdin:
    name = line.strip()
    try:
        connection = connect(sys.argv[1])
        try:
            connection.autocommit = True
            with connection.cursor() as cursor:
                cursor.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        finally:
            connection.close()
        print(flush=True)
    except Exception as error:
        print(f"{name}: {error!r}".replace("\\n", " "), flush=True)
"""


class DatabaseDropper:
    """Drops the tests' databases in a process of its own. A drop waits for a
    checkpoint of the whole server, a second or more on a busy one, and the next
    test need not wait for it (drops of other test processes under way at once
    share one checkpoint). At most `waiting` drops are under way or queued at a
    time, on one connection at a time (as many as a drop in the test's own
    teardown took, since the server's connections are shared by every suite on the
    machine), and every one of them has ended when the session ends. The drops run
    in a process of their own, not on a thread of the test process: there, a
    connection made through one driver's copy of libpq while a test connected
    through the other's has crashed the test process."""

    def __init__(self, waiting=4):
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        self.process = subprocess.Popen([sys.executable, "-c", DROPPER_CODE, ADMIN_URL], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=environment)
        self.waiting, self.under_way = waiting, 0
        self.failures = []

    def drop(self, name):
        if self.under_way == self.waiting:
            self._answer()
        self.process.stdin.write(name + "\n")
        self.process.stdin.flush()
        self.under_way += 1

    def _answer(self):
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError(f"the process that drops the test databases ended ({self.process.poll()})")
        if answer.strip():
            self.failures.append(answer.strip())
        self.under_way -= 1

    def close(self):
        self.process.stdin.close()
        while self.under_way:
            self._answer()
        self.process.wait(timeout=PROCESS_SECONDS)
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
