"""The integration-credential repository and service against plain-Python
equivalents of the same steps (bench/integration_reference.py), in one run.

The services are timed twice: over an in-memory repository (what the service
itself costs, encryption included) and over the SQL repository on PostgreSQL
(what a host sees). The repositories are timed on the same database. Last, what
the selection changes cost: the native service over the SQL repository (each
change one transaction holding the connector's advisory lock) against the same
service over that repository with its selection change hidden (every step in a
session of its own, as without the lock).

    python bench/integrations.py      (PostgreSQL on 127.0.0.1:5432, as for the tests)
"""

import base64
import itertools
import logging
import os
import sys
import timeit
import uuid

import sqlalchemy as sa

sys.path.insert(0, os.path.dirname(__file__))

os.environ.setdefault("VEXA_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"bench encryption password").decode())
os.environ.setdefault("VEXA_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench salt").decode())

from integration_reference import MemoryRepository, PythonRepository, PythonService  # noqa: E402

from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db  # noqa: E402
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth  # noqa: E402
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (  # noqa: E402
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService  # noqa: E402

ADMIN_URL = os.environ.get("VEXA_TEST_POSTGRES", "postgresql://postgres@127.0.0.1:5432/postgres")
CLIENT, USER = uuid.uuid4(), uuid.uuid4()


def raising(error, call):
    def run():
        try:
            call()
        except error:
            return error.__name__
        raise AssertionError("no error")
    return run


def measure(label, native_call, python_call, seconds=0.05, repeat=15):
    number = max(1, int(seconds / max(timeit.timeit(python_call, number=1), 1e-7)))
    native_times, python_times = [], []
    for _ in range(repeat):  # interleaved, so that both see the same machine
        native_times.append(timeit.timeit(native_call, number=number))
        python_times.append(timeit.timeit(python_call, number=number))
    n, p = min(native_times) / number, min(python_times) / number
    print(f"{label:52} {n * 1e6:10.1f}us {p * 1e6:10.1f}us {p / n:8.2f}x")


def record(account, connector="mail", auth="credential-text"):
    return ThirdPartyIntegrationAuth(client_id=CLIENT, user_id=USER, connector=connector, user_identifier=account,
                                     auth_string=auth, auth_scopes=["read", "send"])


def services(native, python, prefix, seconds, repeat):
    """The service operations, each service on its own repository of the same kind."""
    counter = itertools.count()
    keys = (CLIENT, USER, "mail")
    for service in (native, python):  # the two may share one table
        if service.has_integration(*keys):
            continue
        for i in range(10):
            service.create_integration(record(f"acc-{i}"))
        service.create_integration(record("other", connector="calendar"))
    cases = [
        ("has_integration", lambda s: s.has_integration(*keys)),
        ("get_integration (decrypts)", lambda s: s.get_integration(*keys, "acc-3")),
        ("get_integration, none found", lambda s: s.get_integration(*keys, "absent")),
        ("get_specific_or_default_integration", lambda s: s.get_specific_or_default_integration(*keys)),
        ("get_integrations (10)", lambda s: s.get_integrations(CLIENT, USER, "mail")),
        ("get_integrations_by_connector (10, decrypts)", lambda s: s.get_integrations_by_connector("mail")),
        ("create_integration", lambda s: s.create_integration(record(f"new-{next(counter)}", connector="chat"))),
        ("create_integration, duplicate", None),
        ("update_integration_auth", lambda s: s.update_integration_auth(record("acc-5"), "rotated", ["read"])),
        ("update_integration_auth, not found", None),
        ("set_selected_integration", lambda s: s.set_selected_integration(*keys, "acc-2")),
        ("delete_integration, not found", None),
        ("create + delete_integration", None),
        ("empty connector (ValueError)", None),
        ("delete_integrations([])", lambda s: s.delete_integrations([])),
    ]
    errors = {
        "create_integration, duplicate": lambda s: raising(Exception, lambda: s.create_integration(record("acc-1"))),
        "update_integration_auth, not found":
            lambda s: raising(Exception, lambda: s.update_integration_auth(record("absent"), "x", [])),
        "delete_integration, not found": lambda s: raising(Exception, lambda: s.delete_integration(*keys, "absent")),
        "empty connector (ValueError)": lambda s: raising(ValueError, lambda: s.get_integration(CLIENT, USER, "", "a")),
    }

    def create_delete(s):
        account = f"tmp-{next(counter)}"
        s.create_integration(record(account, connector="tmp"))
        s.delete_integration(CLIENT, USER, "tmp", account)

    for label, call in cases:
        if label in errors:
            native_call, python_call = errors[label](native), errors[label](python)
        elif label == "create + delete_integration":
            native_call, python_call = (lambda: create_delete(native)), (lambda: create_delete(python))
        else:
            native_call, python_call = (lambda c=call: c(native)), (lambda c=call: c(python))
        measure(f"{prefix}{label}", native_call, python_call, seconds, repeat)


def repositories(native, python, seconds, repeat):
    counter = itertools.count()
    keys = (CLIENT, USER, "mail")
    stored = native.get_integration(*keys, "acc-1")
    cases = [
        ("has_integration", lambda r: r.has_integration(*keys)),
        ("get_integration", lambda r: r.get_integration(*keys, "acc-1")),
        ("get_selected_integration", lambda r: r.get_selected_integration(*keys)),
        ("get_latest_created_integration", lambda r: r.get_latest_created_integration(*keys)),
        ("get_integrations (10)", lambda r: r.get_integrations(CLIENT, USER, "mail")),
        ("get_integrations_by_connector (20)", lambda r: r.get_integrations_by_connector("mail")),
        ("update_integration", lambda r: r.update_integration(stored)),
        ("create_integration + delete_integration", None),
        ("delete_integrations (missing ids)", lambda r: r.delete_integrations([uuid.uuid4()])),
        ("delete_integrations([])", lambda r: r.delete_integrations([])),
        ("get_integration, malformed id (ValueError)",
         lambda r: raising(ValueError, lambda: r.get_integration("not-a-uuid", USER, "mail", "a"))()),
        ("create_integration, duplicate (ValueError)",
         lambda r: raising(ValueError, lambda: r.create_integration(stored))()),
    ]

    def create_delete(r):
        account = f"repo-{next(counter)}"
        r.create_integration(record(account, connector="repo"))
        r.delete_integration(CLIENT, USER, "repo", account)

    for label, call in cases:
        if call is None:
            native_call, python_call = (lambda: create_delete(native)), (lambda: create_delete(python))
        else:
            native_call, python_call = (lambda c=call: c(native)), (lambda c=call: c(python))
        measure(f"repository.{label}", native_call, python_call, seconds, repeat)


class Unlocked(SqlAlchemyThirdPartyIntegrationRepository):
    """The SQL repository without its selection change: the service then runs each
    step in a session of its own, with nothing ordering concurrent changes."""

    @property
    def _selection_change(self):
        raise AttributeError("_selection_change")


def lock_cost(store, seconds, repeat):
    locked = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(store))
    unlocked = ThirdPartyIntegrationService(Unlocked(store))
    counter = itertools.count()
    keys = (CLIENT, USER, "mail")

    def create_delete(s):
        account = f"lock-{next(counter)}"
        s.create_integration(record(account, connector="lock"))
        s.delete_integration(CLIENT, USER, "lock", account)

    cases = [
        ("create + delete_integration", create_delete),
        ("set_selected_integration", lambda s: s.set_selected_integration(*keys, "acc-4")),
        ("update_integration_auth", lambda s: s.update_integration_auth(record("acc-6"), "rotated", ["read"])),
        ("create_integration, duplicate", raising(Exception, lambda: locked.create_integration(record("acc-1")))),
    ]
    print(f"{'selection changes':52} {'locked':>12} {'unlocked':>12} {'ratio':>9}")
    for label, call in cases:
        if label.endswith("duplicate"):
            locked_call = call
            unlocked_call = raising(Exception, lambda: unlocked.create_integration(record("acc-1")))
        else:
            locked_call, unlocked_call = (lambda c=call: c(locked)), (lambda c=call: c(unlocked))
        measure(f"lock: {label}", locked_call, unlocked_call, seconds, repeat)


def main():
    logging.disable(logging.CRITICAL)  # the error paths log; both sides alike
    print(f"{'':52} {'native':>12} {'python':>12} {'ratio':>9}")
    services(ThirdPartyIntegrationService(MemoryRepository()), PythonService(MemoryRepository()), "memory: ", 0.05, 15)

    admin = sa.create_engine(ADMIN_URL, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    name = f"vexa_bench_{uuid.uuid4().hex[:12]}"
    with admin.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
    try:
        url = sa.make_url(ADMIN_URL).set(database=name).render_as_string(hide_password=False)
        store = SQLAlchemySQLDataStore(url)
        initialize_authentication_db(store)
        with store.engine.begin() as connection:
            connection.execute(sa.text("INSERT INTO clients (id, name, secret, is_active, created_at) "
                                       "VALUES (:id, 'bench', 'secret', TRUE, now())"), {"id": CLIENT})
            connection.execute(sa.text("INSERT INTO users (id, identifier, secret, secret_preview, is_active, "
                                       "client_id) VALUES (:id, 'bench', 'h', 'p', TRUE, :c)"), {"id": USER, "c": CLIENT})
        native_repository = SqlAlchemyThirdPartyIntegrationRepository(store)
        python_repository = PythonRepository(store)
        services(ThirdPartyIntegrationService(native_repository), PythonService(python_repository), "sql: ", 0.2, 5)
        repositories(native_repository, python_repository, 0.2, 5)
        lock_cost(store, 0.2, 5)
        store.engine.dispose()
    finally:
        with admin.connect() as connection:
            connection.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
        admin.dispose()


if __name__ == "__main__":
    main()
