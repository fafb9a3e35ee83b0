"""Password hashing with Argon2id."""

import inspect
import threading
import time

import pytest
from argon2 import PasswordHasher, Type

import vexa_core.authentication.security as security
from vexa_core.authentication.security import Argon2PasswordHashService, PasswordHashService


def test_the_interface_is_abstract():
    assert inspect.isabstract(PasswordHashService)
    assert PasswordHashService.__abstractmethods__ == frozenset({"hash", "verify"})
    with pytest.raises(TypeError):
        PasswordHashService()

    class OnlyHash(PasswordHashService):
        def hash(self, password):
            return password

    with pytest.raises(TypeError):
        OnlyHash()

    # The abstract methods have no body of their own: reached through super(), they return None.
    class Both(PasswordHashService):
        def hash(self, password):
            return super().hash(password)

        def verify(self, password, hashed_password):
            return super().verify(password, hashed_password)

    assert Both().hash("x") is None and Both().verify("x", "y") is None
    assert str(inspect.signature(PasswordHashService.verify)) == "(self, password: str, hashed_password: str) -> bool"


def test_hash_and_verify():
    service = Argon2PasswordHashService()
    first, second = service.hash("s3cret"), service.hash("s3cret")
    assert first != second and first.startswith("$argon2id$")
    assert service.verify("s3cret", first) is True and service.verify("s3cret", second) is True
    assert service.verify("other", first) is False
    assert service.verify(first, "s3cret") is False  # swapped arguments


@pytest.mark.parametrize("stored", ["", "not a hash", "$argon2id$v=19$m=8,t=1,p=1$broken", None, 5])
def test_verify_answers_false_and_never_raises(stored):
    assert Argon2PasswordHashService().verify("s3cret", stored) is False


def test_a_hash_with_other_costs_verifies():
    stored = PasswordHasher(time_cost=1, memory_cost=8, parallelism=1, type=Type.ID).hash("s3cret")
    assert Argon2PasswordHashService().verify("s3cret", stored)


def test_hashing_errors_propagate():
    with pytest.raises(AttributeError):  # the library's own error for a password that is not text
        Argon2PasswordHashService().hash(5)


def test_other_threads_run_during_one_hash():
    # Another thread's ticks carry the process's CPU clock, which only this process's
    # work advances, and of the hash's span on that clock the computation is nearly
    # all. A tick in the middle half of the span ran while the computation was under
    # way, whatever else the machine runs; a hash that held the GIL would let ticks
    # in only at its edges, at the ends of the span.
    ticks, done = [], threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.process_time())
            time.sleep(0.0005)

    service = Argon2PasswordHashService()
    thread = threading.Thread(target=count)
    thread.start()
    try:
        while not ticks:
            time.sleep(0.001)
        start = time.process_time()
        service.hash("s3cret")
        end = time.process_time()
    finally:
        done.set()
        thread.join()
    quarter = (end - start) / 4
    middle = [t for t in ticks if start + quarter < t < end - quarter]
    assert len(middle) >= 3, (len(middle), len(ticks), end - start)


def test_package_surface():
    namespace = {}
    exec("from vexa_core.authentication.security import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(security.__all__)
