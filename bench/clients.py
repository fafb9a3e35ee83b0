"""The API-client key format, repository and services against their plain-Python
equivalents (bench/client_reference.py), in one run. The repository and services
run on a scratch PostgreSQL database (127.0.0.1:5432, or VEXA_BENCH_POSTGRES)
that the library's own migrations bring to the current schema.

    python bench/clients.py
"""

import base64
import os
from functools import partial
import sys
import timeit
import uuid

sys.path.insert(0, os.path.dirname(__file__))

import sqlalchemy as sa  # noqa: E402

import client_reference as python  # noqa: E402
from vexa_core.authentication.client.helper.helper import ClientHelper  # noqa: E402
from vexa_core.authentication.client.repository.models import ClientBasic, ClientModel  # noqa: E402
from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository  # noqa: E402
from vexa_core.authentication.client.service import (  # noqa: E402
    ClientAwareService, CreateClientService, VerifyClientService,
)
from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db  # noqa: E402

REPEAT = 15
ADMIN_URL = os.environ.get("VEXA_BENCH_POSTGRES", "postgresql://postgres@127.0.0.1:5432/postgres")


def outcome(call):
    try:
        return ("ok", call())
    except Exception as error:
        return (type(error).__name__, str(error), type(error.__cause__).__name__)


def quiet(call):
    """The call itself, or the call with its expected exception caught."""
    try:
        call()
        return call
    except Exception:
        def caught():
            try:
                call()
            except Exception:
                pass
        return caught


def measure(label, native_call, python_call, target=None, same=True, seconds=0.05):
    if same:
        assert outcome(native_call) == outcome(python_call), label
    native_call, python_call = quiet(native_call), quiet(python_call)
    number = max(1, int(seconds / max(timeit.timeit(python_call, number=1), 1e-7)))
    native_times, python_times = [], []
    for _ in range(REPEAT):  # interleaved, so that both see the same machine
        native_times.append(timeit.timeit(native_call, number=number))
        python_times.append(timeit.timeit(python_call, number=number))
    n, p = min(native_times) / number, min(python_times) / number
    verdict = "" if target is None else ("  ok" if p / n >= target else f"  below the {target}x target")
    print(f"{label:44} {n * 1e6:10.2f}us {p * 1e6:10.2f}us {p / n:8.2f}x{verdict}")


class MemoryRepository:
    """The stored clients in a dict: the services' own cost, without the database's."""

    def __init__(self, clients):
        self.clients = {client.id: client for client in clients}

    def get_client_by_id(self, client_id):
        client = self.clients.get(client_id)
        return client if client is not None and client.is_active else None

    def get_client_list(self):
        return [c for c in self.clients.values() if c.is_active]

    def update_client(self, client):
        return client

    def create_client(self, client):
        return ClientModel(**client.model_dump(), is_active=True)


def unpadded(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def errors_alone(call):
    """A call that raises the same errors as `call` (type, arguments, cause), made afresh each time."""
    try:
        call()
    except Exception as error:
        kind, args, cause = type(error), error.args, error.__cause__
    else:
        raise AssertionError("no error")
    if cause is None:
        def raise_them():
            raise kind(*args)
    else:
        cause_kind, cause_args = type(cause), cause.args

        def raise_them():
            inner = cause_kind(*cause_args)
            raise kind(str(inner)) from inner
    return raise_them


def key_format():
    native, reference = ClientHelper(), python.ClientHelper()
    client = ClientBasic(id=uuid.uuid4(), name="Billing service", secret=native.generate_secret())
    key = native.build_api_key(client)
    prefix, (id_segment, name_segment, secret) = key[:10], key[10:].split(".")
    print(f"\n{'key format':44} {'native':>12} {'Python':>12} {'faster':>9}")
    # Most of a secret is the system's random source, which both sides read once:
    # the second row is that read alone, against the whole Python function.
    measure("generate_secret", native.generate_secret, reference.generate_secret, 1, same=False)
    measure("generate_secret: 32 random bytes alone", lambda: os.urandom(32), reference.generate_secret, same=False)
    # Calls are partials, which add no Python frame of their own to either side.
    measure("build_api_key", partial(native.build_api_key, client), partial(reference.build_api_key, client), 3)
    measure("to_client: valid key", partial(native.to_client, key), partial(reference.to_client, key), 3)
    invalid = {
        "too few segments": prefix + id_segment,
        "id segment of a bad length": prefix + id_segment[:-3] + "." + name_segment + "." + secret,
        "name segment not ASCII": prefix + id_segment + ".é." + secret,
        "id not UTF-8": prefix + "_w." + name_segment + "." + secret,
        "id too short for a UUID": prefix + unpadded(b"1234") + "." + name_segment + ".s",
        "id not hexadecimal": prefix + unpadded(b"x" * 32) + "." + name_segment + ".s",
        "id segment padded": prefix + unpadded(b"1234") + "==." + name_segment + ".s",
        "not text": None,
    }
    for label, bad in invalid.items():
        measure(f"to_client: {label}", partial(native.to_client, bad), partial(reference.to_client, bad), 3)
    # What a refused key costs whatever does the parsing: the errors its result is
    # made of (the InvalidClientException and the error it wraps, as the reference
    # raises them), made and raised by Python with no parsing at all. The ratio of
    # each row is the most that any implementation of the parser could reach.
    print(f"\n{'refused key: its errors alone':44} {'errors':>12} {'Python':>12} {'at most':>9}")
    for label, bad in invalid.items():
        measure(f"to_client: {label}", errors_alone(partial(native.to_client, bad)), partial(reference.to_client, bad),
                same=False)
    measure("_segmentize", partial(native._segmentize, key), partial(reference._segmentize, key), 1)


def services_in_memory():
    native_helper = ClientHelper()
    stored = ClientModel(id=uuid.uuid4(), name="Billing", secret=native_helper.generate_secret(), is_active=True)
    gone = ClientModel(id=uuid.uuid4(), name="Gone", secret=native_helper.generate_secret(), is_active=False)
    repository = MemoryRepository([stored, gone])
    key = native_helper.build_api_key(stored)
    wrong = key[:-1] + ("A" if key[-1] != "A" else "B")
    verify, verify_py = VerifyClientService(repository), python.VerifyClientService(repository)
    aware, aware_py = ClientAwareService(repository), python.ClientAwareService(repository)
    create, create_py = CreateClientService(repository), python.CreateClientService(repository)
    print(f"\n{'services over an in-memory repository':44} {'native':>12} {'Python':>12} {'faster':>9}")
    measure("is_api_key_valid: valid", lambda: verify.is_api_key_valid(key), lambda: verify_py.is_api_key_valid(key), 1)
    measure("is_api_key_valid: wrong secret", lambda: verify.is_api_key_valid(wrong),
            lambda: verify_py.is_api_key_valid(wrong), 1)
    measure("is_api_key_valid: inactive client", lambda: verify.is_api_key_valid(native_helper.build_api_key(gone)),
            lambda: verify_py.is_api_key_valid(native_helper.build_api_key(gone)), 1)
    measure("is_api_key_valid: malformed", lambda: verify.is_api_key_valid("short"),
            lambda: verify_py.is_api_key_valid("short"), 1)
    measure("verify_api_key: valid", lambda: verify.verify_api_key(key), lambda: verify_py.verify_api_key(key), 1)
    measure("verify_api_key: refused", lambda: verify.verify_api_key(wrong), lambda: verify_py.verify_api_key(wrong), 1)
    measure("get_client_id_by_api_key", lambda: aware.get_client_id_by_api_key(key),
            lambda: aware_py.get_client_id_by_api_key(key), 1)
    measure("get_client_by_api_key", lambda: aware.get_client_by_api_key(key),
            lambda: aware_py.get_client_by_api_key(key), 1)
    measure("get_client_by_id: not found", lambda: aware.get_client_by_id(gone.id),
            lambda: aware_py.get_client_by_id(gone.id), 1)
    measure("get_client_list", aware.get_client_list, aware_py.get_client_list, 1)
    measure("update_client", lambda: aware.update_client(key, None, None),
            lambda: aware_py.update_client(key, None, None), 1)
    measure("create_client", lambda: create.create_client("new"), lambda: create_py.create_client("new"), 1,
            same=False)


def on_the_database():
    name = f"vexa_bench_{uuid.uuid4().hex[:12]}"
    admin = sa.create_engine(ADMIN_URL, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    with admin.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
    os.environ.setdefault("VEXA_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"benchmark password").decode())
    os.environ.setdefault("VEXA_AUTH_ENCRYPTION_SALT", base64.b32encode(b"benchmark salt").decode())
    store = SQLAlchemySQLDataStore(sa.make_url(ADMIN_URL).set(database=name).render_as_string(hide_password=False))
    try:
        initialize_authentication_db(store)
        repository, repository_py = SqlAlchemyClientRepository(store), python.SqlAlchemyClientRepository(store)
        create, create_py = CreateClientService(repository), python.CreateClientService(repository_py)
        client = create.create_client("stored")
        for i in range(20):
            create.create_client(f"client {i}")
        stored = repository.get_client_by_id(client.id)
        wrong = client.api_key[:-1] + ("A" if client.api_key[-1] != "A" else "B")
        verify, verify_py = VerifyClientService(repository), python.VerifyClientService(repository)
        aware, aware_py = ClientAwareService(repository), python.ClientAwareService(repository_py)
        print(f"\n{'on PostgreSQL (same repository)':44} {'native':>12} {'Python':>12} {'faster':>9}")
        measure("is_api_key_valid: valid", lambda: verify.is_api_key_valid(client.api_key),
                lambda: verify_py.is_api_key_valid(client.api_key), 1, seconds=0.2)
        measure("is_api_key_valid: wrong secret", lambda: verify.is_api_key_valid(wrong),
                lambda: verify_py.is_api_key_valid(wrong), 1, seconds=0.2)
        print(f"\n{'on PostgreSQL (each its own repository)':44} {'native':>12} {'Python':>12} {'faster':>9}")
        measure("repository get_client_by_id", lambda: repository.get_client_by_id(client.id),
                lambda: repository_py.get_client_by_id(client.id), 1, seconds=0.2)
        measure("repository get_client_list", repository.get_client_list, repository_py.get_client_list, 1,
                same=False, seconds=0.2)
        measure("repository update_client", lambda: repository.update_client(stored),
                lambda: repository_py.update_client(stored), 1, same=False, seconds=0.2)
        measure("repository get_client_by_id: data error", lambda: repository.get_client_by_id("x"),
                lambda: repository_py.get_client_by_id("x"), 1, same=False, seconds=0.2)
        measure("get_client_by_api_key", lambda: aware.get_client_by_api_key(client.api_key),
                lambda: aware_py.get_client_by_api_key(client.api_key), 1, seconds=0.2)
        measure("create_client (service and repository)", lambda: create.create_client(uuid.uuid4().hex),
                lambda: create_py.create_client(uuid.uuid4().hex), 1, same=False, seconds=0.2)
    finally:
        store.engine.dispose()
        with admin.connect() as connection:
            connection.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
        admin.dispose()


if __name__ == "__main__":
    import logging

    logging.disable(logging.CRITICAL)  # the error paths log on every call
    key_format()
    services_in_memory()
    on_the_database()
