"""EncryptionManager: AES-256-GCM encryption of stored credentials."""

import base64
import json
import logging
import math
import re
import threading

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from vexa_core.authentication.security import EncryptionManager
from vexa_core.authentication.security import encryption_manager as module

PASSWORD = base64.b32encode(b"correct horse battery staple").decode()
SALT = base64.b32encode(b"sixteen byte salt").decode()
LOGGER = "vexa_core.authentication.security.encryption_manager"


@pytest.fixture(autouse=True)
def fresh(env):
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=PASSWORD, VEXA_AUTH_ENCRYPTION_SALT=SALT)
    EncryptionManager._reset_singleton()
    yield
    EncryptionManager._reset_singleton()


def reference_key(password=PASSWORD, salt=SALT):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=base64.b32decode(salt), iterations=100000)
    return kdf.derive(base64.b32decode(password))


def reference_encrypt(plaintext, key):
    nonce = b"\x01" * 12
    return base64.urlsafe_b64encode(nonce + AESGCM(key).encrypt(nonce, plaintext.encode(), None)).decode()


def reference_decrypt(stored, key):
    blob = base64.urlsafe_b64decode(stored)
    return AESGCM(key).decrypt(blob[:12], blob[12:], None).decode()


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


def test_the_stored_format_is_the_published_one():
    manager, key = EncryptionManager(), reference_key()
    assert manager._key == key
    stored = manager.encrypt("token-123")
    assert reference_decrypt(stored, key) == "token-123"
    assert manager.decrypt(reference_encrypt("from elsewhere", key)) == "from elsewhere"


@pytest.mark.parametrize("plaintext", ["a", "x" * 100, "ünïcødé ✓"])
def test_stored_text_shape(plaintext):
    stored = EncryptionManager().encrypt(plaintext)
    size = len(plaintext.encode()) + 28
    assert len(stored) == 4 * math.ceil(size / 3)
    assert re.fullmatch(r"[A-Za-z0-9_-]*=*", stored) and len(base64.urlsafe_b64decode(stored)) == size


def test_every_encryption_draws_a_new_nonce():
    manager = EncryptionManager()
    first, second = manager.encrypt("same"), manager.encrypt("same")
    assert first != second and manager.decrypt(first) == manager.decrypt(second) == "same"


@pytest.mark.parametrize(
    "data, plaintext",
    [
        ({"b": 1, "a": 2}, '{"a": 2, "b": 1}'),
        ({"z": {"y": 1, "x": [2]}, "a": None}, '{"a": null, "z": {"x": [2], "y": 1}}'),
        ({"name": "é"}, '{"name": "\\u00e9"}'),
        (5, "5"),
        ([1, 2], "[1, 2]"),
    ],
)
def test_what_is_encrypted(data, plaintext):
    manager = EncryptionManager()
    assert manager.decrypt(manager.encrypt(data)) == plaintext


@pytest.mark.parametrize("empty", ["", None, {}, 0, False, []])
def test_empty_values(empty, caplog):
    manager = EncryptionManager()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert manager.encrypt(empty) == ""
        if not isinstance(empty, (dict, list)):
            assert manager.decrypt(empty) == ""
    assert errors(caplog) == []


def test_decryption_failures_are_logged_and_raised(caplog):
    manager = EncryptionManager()
    stored = manager.encrypt("secret value")
    blob = bytearray(base64.urlsafe_b64decode(stored))
    blob[20] ^= 1
    tampered = base64.urlsafe_b64encode(bytes(blob)).decode()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(InvalidTag):
            manager.decrypt(tampered)
        with pytest.raises(ValueError):
            manager.decrypt(stored.rstrip("="))
    assert errors(caplog) == ["Failed to decrypt auth data: ", "Failed to decrypt auth data: Incorrect padding"]
    assert all("secret value" not in line for line in errors(caplog))
    assert manager.decrypt(stored.replace("-", "+").replace("_", "/")) == "secret value"


def test_another_key_cannot_decrypt(env, caplog):
    stored = EncryptionManager().encrypt("secret")
    EncryptionManager._reset_singleton()
    env(VEXA_AUTH_ENCRYPTION_SALT=base64.b32encode(b"another salt").decode())
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(InvalidTag):
        EncryptionManager().decrypt(stored)
    assert errors(caplog) == ["Failed to decrypt auth data: "]


def test_encryption_failures_are_logged_and_raised(caplog):
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(TypeError):
        EncryptionManager().encrypt({"token": {1, 2}})
    assert errors(caplog) == ["Failed to encrypt auth data: Object of type set is not JSON serializable"]


def test_a_failure_whose_text_utf8_cannot_encode_is_logged_and_raised_as_it_is(monkeypatch):
    class Unprintable:
        def __str__(self):
            raise ValueError("no text for \udc80")

    # The module's logger, read at each use, as a recorder: a record holding a
    # lone surrogate would not survive the way to a test report.
    manager, logged = EncryptionManager(), []
    monkeypatch.setattr(module, "logger", type("Recorder", (), {"error": staticmethod(logged.append)}))
    with pytest.raises(ValueError) as raised:
        manager.encrypt(Unprintable())
    assert type(raised.value) is ValueError and str(raised.value) == "no text for \udc80"
    assert logged == ["Failed to encrypt auth data: no text for \udc80"]


@pytest.mark.parametrize(
    "password, salt",
    [(None, SALT), (PASSWORD, None), ("", SALT), (PASSWORD, "")],
)
def test_both_variables_are_required(env, password, salt, caplog):
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=password, VEXA_AUTH_ENCRYPTION_SALT=salt)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(ValueError, match="^VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required$"):
            EncryptionManager()
    assert caplog.records == []


@pytest.mark.parametrize("password", [PASSWORD.lower(), PASSWORD.rstrip("="), "ABC1"])
def test_base32_is_strict(env, password):
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=password)
    with pytest.raises(ValueError, match="^Invalid base32 encoding in password or salt: ") as error:
        EncryptionManager()
    assert error.value.__cause__ is not None


def test_a_failed_construction_is_retried(env):
    env(VEXA_AUTH_ENCRYPTION_SALT=None)
    with pytest.raises(ValueError):
        EncryptionManager()
    created = EncryptionManager._instance
    env(VEXA_AUTH_ENCRYPTION_SALT=SALT)
    assert EncryptionManager() is created and created._initialized is True


def test_one_instance_and_one_derivation(caplog):
    managers = []
    barrier = threading.Barrier(6)

    def construct():
        barrier.wait()
        managers.append(EncryptionManager())

    with caplog.at_level(logging.INFO, logger=LOGGER):
        threads = [threading.Thread(target=construct) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        managers.append(EncryptionManager())
    assert len({id(m) for m in managers}) == 1
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Using PBKDF2-derived key from base32-encoded password and salt for auth encryption"
    ]


def test_reset_makes_a_new_instance(env):
    old = EncryptionManager()
    stored = old.encrypt("kept")
    EncryptionManager._reset_singleton()
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=base64.b32encode(b"another").decode())
    new = EncryptionManager()
    assert new is not old and new._key != old._key
    assert old.decrypt(stored) == "kept"


def test_class_surface():
    assert EncryptionManager.MINIMUM_KEY_LENGTH == 32 and EncryptionManager.MINIMUM_ITERATIONS == 100000
    assert EncryptionManager.__doc__.startswith("Manages encryption and decryption of sensitive authentication information.")
    assert module.logger.name == LOGGER
    assert module.json is json  # the module's JSON writer is the host's
    with pytest.raises(TypeError):
        EncryptionManager(1)


class _BytesLikeCipher:
    """A host's stand-in for the cipher that seals into another bytes-like type."""

    def __init__(self, kind):
        self.kind = kind

    def encrypt(self, nonce, data, associated_data):
        return self.kind(b"sealed:" + data)

    def decrypt(self, nonce, data, associated_data):
        return self.kind(bytes(data).removeprefix(b"sealed:"))


@pytest.mark.parametrize("kind, decrypted", [
    (bytearray, "credential"),
    (memoryview, AttributeError("'memoryview' object has no attribute 'decode'")),
])
def test_a_cipher_that_answers_other_bytes_like_objects_is_used_as_python_uses_it(kind, decrypted, caplog):
    # `nonce + sealed` and `plaintext.decode()` are Python's operations on whatever
    # the cipher gives.
    manager = EncryptionManager()
    manager._cipher = _BytesLikeCipher(kind)
    stored = manager.encrypt("credential")
    assert base64.urlsafe_b64decode(stored)[12:] == b"sealed:credential"
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        if isinstance(decrypted, Exception):
            with pytest.raises(type(decrypted), match=f"^{re.escape(str(decrypted))}$"):
                manager.decrypt(stored)
            assert errors(caplog) == [f"Failed to decrypt auth data: {decrypted}"]
        else:
            assert manager.decrypt(stored) == decrypted
            assert errors(caplog) == []


class _FailingLogger:
    def error(self, message):
        raise RuntimeError("the log is gone")


@pytest.mark.parametrize("call", [
    lambda manager: manager.encrypt({"token": {1, 2}}),
    lambda manager: manager.decrypt("abcde"),
])
def test_a_failure_of_the_log_itself_keeps_the_failure_as_its_context(call, monkeypatch):
    # As in Python: the logging call inside `except` raises, and what was being
    # handled becomes its context.
    manager = EncryptionManager()
    monkeypatch.setattr(module, "logger", _FailingLogger())
    with pytest.raises(RuntimeError, match="^the log is gone$") as raised:
        call(manager)
    assert isinstance(raised.value.__context__, (TypeError, ValueError))
