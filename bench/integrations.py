"""The integration-credential repository and service against the plain-Python
stack (reference/python_stack.py: its own repository with statements built once, AES-GCM
with cryptography, the same steps), in one run.

The encryption manager's `encrypt` and `decrypt`, which every read and write of
a credential goes through, are timed against a plain-Python manager
(reference/encryption_reference.py) on the same key, their error paths included.

The services are timed twice: over an in-memory repository (what the service
itself costs, encryption included) and each on its own SQL repository over one
scratch PostgreSQL database (what a host sees). The repositories are timed on the
same database.

When the library's service takes a PostgreSQL advisory lock around a change of
the selected account (seen in the statements of one `set_selected_integration`),
the Python stack takes one too (`pg_advisory_xact_lock(hashtext(...))` over the
whole change, in one transaction read at READ COMMITTED, as the library's); the
header says which. VEXA_BENCH_SELECTION_LOCK set to 1 or 0 makes the Python stack
take it or not, whatever the library does.

    python -m bench.integrations      (PostgreSQL on 127.0.0.1:5432, as for the tests)
"""

import base64
import itertools
import os
import uuid

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from bench.timing import Table
from reference import encryption_reference
from reference import python_stack as python
from reference.environment import library_locks_selection, scratch_world
from reference.integration_memory import MemoryRepository
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.authentication.security.encryption_manager import EncryptionManager
from vexa_core.exception import UserAlreadyExistsException
from vexa_core.exception.base import NotFoundException


def plain(text):
    """A stored credential's plain text (each encryption draws its own nonce); other text as it is."""
    try:
        return python.decrypt(text)
    except Exception:
        return text


def content(result):
    """A result without the ids that each stack's rows have of their own, credentials
    in plain text, lists in a fixed order (the repository gives them in the
    database's order)."""
    if isinstance(result, list):
        return sorted((content(item) for item in result), key=repr)
    if isinstance(result, ThirdPartyIntegrationAuth):
        return {**result.model_dump(exclude={"id"}), "auth_string": plain(result.auth_string)}
    return result


def written(record):
    """What two writes of the same kind have in common (not the new row's id and times)."""
    return (record.connector, plain(record.auth_string), record.auth_scopes, record.selected)


def encryption(seconds, rounds):
    """`encrypt` and `decrypt`, and each way they fail: the library's manager and the
    plain-Python one hold the same key, so each opens what the other sealed."""
    native, reference = EncryptionManager(), encryption_reference.EncryptionManager()
    stored = reference.encrypt("credential-text")
    other_key = base64.urlsafe_b64encode(bytes(12) + AESGCM(bytes(32)).encrypt(bytes(12), b"credential-text", None))
    not_utf8 = base64.urlsafe_b64encode(bytes(12) + reference._cipher.encrypt(bytes(12), b"\xff\xfe credential", None))
    altered = stored[:-4] + ("AAAA" if stored[-4:] != "AAAA" else "BBBB")
    table = Table("encryption manager: encrypt and decrypt", targets=1.0)
    cases = [
        ("encrypt (text)", "encrypt", "credential-text", len, None),
        ("encrypt (a dictionary)", "encrypt", {"token": "t", "scopes": ["read"]}, len, None),
        ("decrypt", "decrypt", stored, True, None),
        ("encrypt, a dictionary JSON cannot hold (TypeError)", "encrypt", {"when": object()}, True, TypeError),
        ("decrypt, not base64 (binascii.Error)", "decrypt", "abcde", True, ValueError),
        ("decrypt, tag altered (InvalidTag)", "decrypt", altered, True, InvalidTag),
        ("decrypt, sealed with another key (InvalidTag)", "decrypt", other_key.decode(), True, InvalidTag),
        ("decrypt, shorter than a nonce (ValueError)", "decrypt", "AAAAAAAA", True, ValueError),
        ("decrypt, plaintext not UTF-8 (UnicodeDecodeError)", "decrypt", not_utf8.decode(), True, UnicodeDecodeError),
        ("decrypt, not text (AttributeError)", "decrypt", 12345, True, AttributeError),
    ]
    assert altered != stored
    for label, method, value, check, error in cases:
        table.compare(label, lambda m=method, v=value: getattr(native, m)(v),
                      lambda m=method, v=value: getattr(reference, m)(v), check=check, raises=error,
                      seconds=seconds, rounds=rounds)


def services(native, reference, client_id, user_id, prefix, seconds, rounds):
    """The service operations, each service on its own repository of the same kind."""
    counter = itertools.count()
    keys = (client_id, user_id, "mail")

    def record(account, connector="mail", auth="credential-text"):
        return ThirdPartyIntegrationAuth(client_id=client_id, user_id=user_id, connector=connector,
                                         user_identifier=account, auth_string=auth, auth_scopes=["read", "send"])

    for service in (native, reference):  # the two may share one table
        if service.has_integration(*keys):
            continue
        for i in range(10):
            service.create_integration(record(f"acc-{i}"))
        service.create_integration(record("other", connector="calendar"))
        service.create_integration(record("first", connector="chat"))  # the timed ones come after it, unselected

    def create_delete(s):
        account = f"tmp-{next(counter)}"
        s.create_integration(record(account, connector="tmp"))
        s.delete_integration(client_id, user_id, "tmp", account)

    table = Table(f"{prefix}integration service")
    cases = [
        ("has_integration", lambda s: s.has_integration(*keys), content, None),
        ("get_integration (decrypts)", lambda s: s.get_integration(*keys, "acc-3"), content, None),
        ("get_integration, none found", lambda s: s.get_integration(*keys, "absent"), content, None),
        ("get_specific_or_default_integration", lambda s: s.get_specific_or_default_integration(*keys), content, None),
        ("get_integrations (10)", lambda s: s.get_integrations(client_id, user_id, "mail"), content, None),
        ("get_integrations_by_connector (10, decrypts)", lambda s: s.get_integrations_by_connector("mail"),
         content, None),
        ("create_integration, a further account", lambda s: s.create_integration(record(f"new-{next(counter)}", connector="chat")),
         written, None),
        ("create_integration, duplicate", lambda s: s.create_integration(record("acc-1")), content,
         UserAlreadyExistsException),
        ("update_integration_auth", lambda s: s.update_integration_auth(record("acc-5"), "rotated", ["read"]), written,
         None),
        ("update_integration_auth, not found", lambda s: s.update_integration_auth(record("absent"), "x", []), content,
         NotFoundException),
        ("set_selected_integration", lambda s: s.set_selected_integration(*keys, "acc-2"), content, None),
        ("delete_integration, not found", lambda s: s.delete_integration(*keys, "absent"), content, NotFoundException),
        ("create + delete_integration", create_delete, content, None),
        ("empty connector (ValueError)", lambda s: s.get_integration(client_id, user_id, "", "a"), content, ValueError),
        ("delete_integrations([])", lambda s: s.delete_integrations([]), content, None),
    ]
    for label, call, check, error in cases:
        table.compare(label, lambda c=call: c(native), lambda c=call: c(reference), check=check, raises=error,
                      seconds=seconds, rounds=rounds)


def repositories(native, reference, client_id, user_id, seconds, rounds):
    counter = itertools.count()
    keys = (client_id, user_id, "mail")
    stored = native.get_integration(*keys, "acc-1")

    def create_delete(r):
        account = f"repo-{next(counter)}"
        r.create_integration(ThirdPartyIntegrationAuth(client_id=client_id, user_id=user_id, connector="repo",
                                                       user_identifier=account, auth_string="x", auth_scopes=[]))
        r.delete_integration(client_id, user_id, "repo", account)

    table = Table("integration repository on PostgreSQL (each stack its own)")
    cases = [
        ("has_integration", lambda r: r.has_integration(*keys), content, None),
        ("get_integration", lambda r: r.get_integration(*keys, "acc-1"), content, None),
        ("get_selected_integration", lambda r: r.get_selected_integration(*keys), content, None),
        ("get_latest_created_integration", lambda r: r.get_latest_created_integration(*keys), content, None),
        ("get_integrations (10)", lambda r: r.get_integrations(client_id, user_id, "mail"), content, None),
        (f"get_integrations, every connector ({len(native.get_integrations(client_id, user_id))})",
         lambda r: r.get_integrations(client_id, user_id), content, None),
        ("get_integrations_by_connector (10)", lambda r: r.get_integrations_by_connector("mail"), content, None),
        ("update_integration", lambda r: r.update_integration(stored), written, None),
        ("create_integration + delete_integration", create_delete, content, None),
        ("delete_integrations (missing ids)", lambda r: r.delete_integrations([uuid.uuid4()]), content, None),
        ("delete_integrations([])", lambda r: r.delete_integrations([]), content, None),
        ("get_integration, malformed id (ValueError)", lambda r: r.get_integration("not-a-uuid", user_id, "mail", "a"),
         content, ValueError),
        ("create_integration, duplicate (ValueError)", lambda r: r.create_integration(stored), content, ValueError),
    ]
    for label, call, check, error in cases:
        table.compare(label, lambda c=call: c(native), lambda c=call: c(reference), check=check, raises=error,
                      seconds=seconds, rounds=rounds)


def main():
    encryption(0.02, 15)
    memory_client, memory_user = uuid.uuid4(), uuid.uuid4()
    services(ThirdPartyIntegrationService(MemoryRepository()), python.IntegrationService(MemoryRepository()),
             memory_client, memory_user, "in memory: ", 0.02, 15)

    with scratch_world() as world:
        lib, py = world.library, world.python
        user = lib.create_user_service.create_user(world.client.api_key, "bench-user")
        locks = library_locks_selection(world, world.client.id, user.id)
        forced = os.environ.get("VEXA_BENCH_SELECTION_LOCK")
        py.third_party_integration_service.selection_lock = locks if forced is None else forced == "1"
        print(f"\nselection changes: the library {'takes' if locks else 'takes no'} advisory lock; the Python stack "
              f"{'takes' if py.third_party_integration_service.selection_lock else 'takes no'} advisory lock"
              f"{'' if forced is None else ' (VEXA_BENCH_SELECTION_LOCK)'}")
        services(lib.third_party_integration_service, py.third_party_integration_service, world.client.id, user.id,
                 "on PostgreSQL: ", 0.04, 15)
        repositories(lib.integration_repository, py.integration_repository, world.client.id, user.id, 0.04, 15)


if __name__ == "__main__":
    main()
