"""The API-client key format, repository and services against the plain-Python
stack (reference/python_stack.py), in one run: the key format and the services over an
in-memory repository first, then each stack on its own repository over one
scratch PostgreSQL database (127.0.0.1:5432, or VEXA_TEST_POSTGRES) that the
library's start-up brings to the current schema.

    python -m bench.clients
"""

import base64
import os
import uuid
from functools import partial

from bench.timing import Table
from reference import python_stack as python
from reference.environment import scratch_world
from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.client.repository.models import ClientBasic, ClientModel
from vexa_core.authentication.client.service import (
    ClientAwareService, CreateClientService, VerifyClientService,
)
from vexa_core.exception import InvalidClientException

SECONDS = 0.04  # per side and round, on the database-bound rows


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
    table = Table("key format")
    # Most of a secret is the system's random source, which both sides read once:
    # the second row is that read alone, against the whole Python function.
    table.compare("generate_secret", native.generate_secret, reference.generate_secret, check=len)
    table.compare("generate_secret: 32 random bytes alone", lambda: os.urandom(32), reference.generate_secret,
                  check=False)
    # Calls are partials, which add no Python frame of their own to either side.
    table.compare("build_api_key", partial(native.build_api_key, client), partial(reference.build_api_key, client))
    table.compare("to_client: valid key", partial(native.to_client, key), partial(reference.to_client, key))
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
        table.compare(f"to_client: {label}", partial(native.to_client, bad), partial(reference.to_client, bad),
                      raises=Exception)
    # What a refused key costs whatever does the parsing: the errors its result is
    # made of (the InvalidClientException and the error it wraps, as the reference
    # raises them), made and raised by Python with no parsing at all. The ratio of
    # each row is the most that any implementation of the parser could reach.
    table = Table("refused key: its errors alone", columns=("errors", "Python", "at most"))
    for label, bad in invalid.items():
        table.compare(f"to_client: {label}", errors_alone(partial(native.to_client, bad)),
                      partial(reference.to_client, bad), check=False, raises=Exception)
    table = Table("key format, internal")
    table.compare("_segmentize", partial(native._segmentize, key), partial(reference._segmentize, key))


def services_in_memory():
    native_helper = ClientHelper()
    stored = ClientModel(id=uuid.uuid4(), name="Billing", secret=native_helper.generate_secret(), is_active=True)
    gone = ClientModel(id=uuid.uuid4(), name="Gone", secret=native_helper.generate_secret(), is_active=False)
    repository = MemoryRepository([stored, gone])
    key = native_helper.build_api_key(stored)
    wrong = key[:-1] + ("A" if key[-1] != "A" else "B")
    gone_key = native_helper.build_api_key(gone)
    verify, verify_py = VerifyClientService(repository), python.VerifyClientService(repository)
    aware, aware_py = ClientAwareService(repository), python.ClientAwareService(repository)
    create, create_py = CreateClientService(repository), python.CreateClientService(repository)
    table = Table("services over an in-memory repository")
    rows = [
        ("is_api_key_valid: valid", verify, lambda s: s.is_api_key_valid(key), None),
        ("is_api_key_valid: wrong secret", verify, lambda s: s.is_api_key_valid(wrong), None),
        ("is_api_key_valid: inactive client", verify, lambda s: s.is_api_key_valid(gone_key), None),
        ("is_api_key_valid: malformed", verify, lambda s: s.is_api_key_valid("short"), InvalidClientException),
        ("verify_api_key: valid", verify, lambda s: s.verify_api_key(key), None),
        ("verify_api_key: refused", verify, lambda s: s.verify_api_key(wrong), InvalidClientException),
        ("get_client_id_by_api_key", aware, lambda s: s.get_client_id_by_api_key(key), None),
        ("get_client_by_api_key", aware, lambda s: s.get_client_by_api_key(key), None),
        ("get_client_by_id: not found", aware, lambda s: s.get_client_by_id(gone.id), InvalidClientException),
        ("get_client_list", aware, lambda s: s.get_client_list(), None),
        ("update_client", aware, lambda s: s.update_client(key, None, None), None),
    ]
    reference = {verify: verify_py, aware: aware_py}
    for label, service, call, error in rows:
        table.compare(label, partial(call, service), partial(call, reference[service]), raises=error)
    table.compare("create_client", lambda: create.create_client("new"), lambda: create_py.create_client("new"),
                  check=lambda c: (c.name, c.is_active, c.can_get_integrations, len(c.api_key)))


def on_the_database():
    with scratch_world() as world:
        lib, py = world.library, world.python
        client = world.client
        for i in range(20):
            lib.create_client_service.create_client(f"client {i}")
        key = client.api_key
        wrong = key[:-1] + ("A" if key[-1] != "A" else "B")
        unknown = ClientHelper().build_api_key(ClientBasic(id=uuid.uuid4(), name="nobody", secret="s" * 43))
        inactive = lib.create_client_service.create_client("inactive")
        stored_inactive = lib.client_repository.get_client_by_id(inactive.id)
        stored_inactive.is_active = False
        lib.client_repository.update_client(stored_inactive)
        stored = lib.client_repository.get_client_by_id(client.id)
        missing = ClientModel(id=uuid.uuid4(), name="missing", secret="s", is_active=True)

        table = Table("client services on PostgreSQL (each stack its own)")
        verify, verify_py = lib.verify_client_service, py.verify_client_service
        for label, presented, error in [("valid key", key, None), ("wrong secret", wrong, None),
                                        ("unknown client", unknown, None), ("inactive client", inactive.api_key, None),
                                        ("malformed (no query)", "short", InvalidClientException)]:
            table.compare(f"is_api_key_valid, {label}", partial(verify.is_api_key_valid, presented),
                          partial(verify_py.is_api_key_valid, presented), raises=error, seconds=SECONDS)
        table.compare("verify_api_key, refused", partial(verify.verify_api_key, wrong),
                      partial(verify_py.verify_api_key, wrong), raises=InvalidClientException, seconds=SECONDS)
        aware, aware_py = lib.client_aware_service, py.client_aware_service
        table.compare("get_client_id_by_api_key", partial(aware.get_client_id_by_api_key, key),
                      partial(aware_py.get_client_id_by_api_key, key), seconds=SECONDS)
        table.compare("get_client_by_api_key", partial(aware.get_client_by_api_key, key),
                      partial(aware_py.get_client_by_api_key, key), seconds=SECONDS)
        table.compare("get_client_by_id", partial(aware.get_client_by_id, client.id),
                      partial(aware_py.get_client_by_id, client.id), seconds=SECONDS)
        table.compare("get_client_by_id, not found", partial(aware.get_client_by_id, inactive.id),
                      partial(aware_py.get_client_by_id, inactive.id), raises=InvalidClientException, seconds=SECONDS)
        table.compare("get_client_list (22 clients)", aware.get_client_list, aware_py.get_client_list,
                      seconds=SECONDS)
        table.compare("update_client (nothing changes)", partial(aware.update_client, key, None, None),
                      partial(aware_py.update_client, key, None, None), seconds=SECONDS)

        table = Table("client repository on PostgreSQL (each stack its own)")
        repository, repository_py = lib.client_repository, py.client_repository
        table.compare("get_client_by_id", partial(repository.get_client_by_id, client.id),
                      partial(repository_py.get_client_by_id, client.id), seconds=SECONDS)
        table.compare("get_client_by_id, inactive", partial(repository.get_client_by_id, inactive.id),
                      partial(repository_py.get_client_by_id, inactive.id), seconds=SECONDS)
        table.compare("get_client_by_id, malformed id (ValueError)", partial(repository.get_client_by_id, "x"),
                      partial(repository_py.get_client_by_id, "x"), raises=ValueError, seconds=SECONDS)
        table.compare("get_client_list (22 clients)", repository.get_client_list, repository_py.get_client_list,
                      seconds=SECONDS)
        table.compare("update_client (nothing changes)", partial(repository.update_client, stored),
                      partial(repository_py.update_client, stored), seconds=SECONDS)
        table.compare("update_client, not found (ValueError)", partial(repository.update_client, missing),
                      partial(repository_py.update_client, missing), raises=ValueError, seconds=SECONDS)

        def new_client(target):
            return lambda: target.create_client(ClientBasic(id=uuid.uuid4(), name=uuid.uuid4().hex, secret=uuid.uuid4().hex))

        table.compare("create_client", new_client(repository), new_client(repository_py),
                      check=lambda c: (c.is_active, c.can_get_integrations), seconds=SECONDS)
        taken = ClientBasic(id=uuid.uuid4(), name="bench", secret=uuid.uuid4().hex)
        table.compare("create_client, name taken (ValueError)", partial(repository.create_client, taken),
                      partial(repository_py.create_client, taken), raises=ValueError, seconds=SECONDS)
        unencodable = ClientBasic(id=uuid.uuid4(), name="shop\udc80", secret=uuid.uuid4().hex)
        table.compare("create_client, a lone surrogate (ValueError)", partial(repository.create_client, unencodable),
                      partial(repository_py.create_client, unencodable), raises=ValueError, seconds=SECONDS)

        table = Table("create-client service on PostgreSQL")
        table.compare("create_client (service and repository)",
                      lambda: lib.create_client_service.create_client(uuid.uuid4().hex),
                      lambda: py.create_client_service.create_client(uuid.uuid4().hex),
                      check=lambda c: (c.is_active, c.can_get_integrations, len(c.api_key)), seconds=SECONDS)


if __name__ == "__main__":
    key_format()
    services_in_memory()
    on_the_database()
