"""A revocation is final: once `revoke_token` has returned True, no verification that
starts afterwards accepts the token, whatever the interleaving with verifications
already running (their cache misses, re-caches and extensions) and whatever step of
theirs fails.

A verification's steps are its calls on the cache and on the token repository. The
deterministic tests run a verification whose collaborators stop before each of those
calls in turn and complete a revocation there (or fail the call), and then check
every verification that starts afterwards; the threaded test runs many verifiers and
revokers at once against the real servers."""

import json
import random
import threading
import time
from types import SimpleNamespace

import pytest

from vexa_core.authentication.token.service import RevokeTokenService, VerifyTokenService
from vexa_core.exception import UnauthorizedException

LIFETIME = 43200 * 60
HALF = LIFETIME // 2

# How the token stands when the verification under test starts: its state cached or
# not, and with more or less than half of its lifetime left (the latter extends it).
SCENARIOS = {
    "warm": SimpleNamespace(cold=False, extends=False),
    "cold": SimpleNamespace(cold=True, extends=False),
    "warm, extends": SimpleNamespace(cold=False, extends=True),
    "cold, extends": SimpleNamespace(cold=True, extends=True),
}


class Injected(Exception):
    """The failure of a collaborator's call, made by the test."""


class Steps:
    """Stands in front of a verifier's cache and token repository and numbers their
    calls; `before(index, name)` runs before each, and may raise to fail it."""

    def __init__(self, services, before=None):
        self.names, self.before = [], before
        self.cache = self._proxy(services.cache, "cache")
        self.repository = self._proxy(services.repository, "repository")
        self.verify = VerifyTokenService(services.client_aware, self.cache, services.create, self.repository)

    def _proxy(self, inner, label):
        steps = self

        class Proxy:
            def __getattr__(self, name):
                target = getattr(inner, name)

                def step(*args, **kwargs):
                    index = len(steps.names)
                    steps.names.append(f"{label}.{name}")
                    if steps.before:
                        steps.before(index, f"{label}.{name}")
                    return target(*args, **kwargs)

                return step

        return Proxy()


def key_of(issued):
    return f"token::{issued.client_id}::{issued.user_id}::{issued.id}"


@pytest.fixture
def road(services, clock):
    """Issues a token for a scenario; checks the token is refused and stays revoked."""

    class Road:
        def issue(self, scenario):
            issued = services.create.create_token(services.parties.user)
            if scenario.extends:
                clock.move(HALF + 1)
            if scenario.cold:
                services.cache.delete(key_of(issued))
            return issued

        def verify(self, issued, verifier=None):
            """True when the token is accepted, False when refused as not found."""
            try:
                (verifier or services.verify).verify_token_and_get_user_id(services.parties.api_key, issued.token)
            except UnauthorizedException as error:
                assert str(error) == "Token not found."
                return False
            return True

        def revoke(self, issued):
            assert services.revoke.revoke_token(services.parties.api_key, issued.token) is True

        def revocation(self, issued):
            """A revocation that completes before step `n` of a verification (`at(n)`);
            from then on, before each later step and whenever `check` is called, a
            verification that starts refuses the token."""
            road = self

            class Revocation:
                done = False

                def complete(self):
                    if not self.done:
                        self.done = True
                        road.revoke(issued)
                    self.check()

                def check(self):
                    if self.done:
                        assert road.verify(issued) is False

                def at(self, window, then=None):
                    def before(index, name):
                        if window is not None and index >= window:
                            self.complete()
                        if then:
                            then(index, name)

                    return before

            return Revocation()

        def assert_final(self, issued, row):
            """Refused now, through the cache and through the row alike."""
            assert self.verify(issued) is False
            state = json.loads(services.cache.client.get(key_of(issued)))
            assert state["is_revoked"] is True
            assert row(issued.id).is_revoked is True
            services.cache.delete(key_of(issued))  # the row alone refuses it too
            assert self.verify(issued) is False
            assert services.cache.get(key_of(issued)) is None  # and nothing unrevoked was cached

        def steps_of(self, scenario):
            """The names of a verification's steps, undisturbed."""
            issued = self.issue(scenario)
            steps = Steps(services)
            assert self.verify(issued, steps.verify) is True
            return steps.names

    return Road()


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_the_steps_of_each_road(road, scenario):
    """What the windows below stand between: the miss reads the row and fills the empty
    entry; the extension moves the row, then replaces the entry as it stands."""
    cold = ["repository.get_token", "cache.compare_and_set"] if scenario.cold else []
    extends = ["repository.update_token", "cache.get", "cache.compare_and_set"] if scenario.extends else []
    assert road.steps_of(scenario) == ["cache.get", *cold, *extends]


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_revocation_in_any_window_of_a_verification(services, road, row, scenario):
    """Between each pair of a verification's steps, a revocation completes; every
    verification that starts after it (while the first is still running, and after
    it ended) refuses the token. The first one may go either way: it started before."""
    for window in range(len(road.steps_of(scenario)) + 1):
        issued = road.issue(scenario)
        revocation = road.revocation(issued)
        road.verify(issued, Steps(services, revocation.at(window)).verify)
        revocation.complete()  # after the last step, when the verification took no more
        road.assert_final(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_revocation_between_two_interleaved_verifications(services, road, row, scenario):
    """A second verification runs inside a window of the first, and the revocation
    inside a window of the second."""
    count = len(road.steps_of(scenario))
    for outer in range(count):
        for inner in range(count):
            issued = road.issue(scenario)
            revocation = road.revocation(issued)

            def outer_before(index, name):
                if index == outer:
                    road.verify(issued, Steps(services, revocation.at(inner)).verify)
                revocation.check()

            road.verify(issued, Steps(services, outer_before).verify)
            revocation.complete()
            road.assert_final(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_verification_step_that_fails(services, road, row, scenario):
    """Each step of a verification fails in turn (the row read, the cache write, the
    row update, the re-read), with a revocation completed in any window before it or
    after the failure: the error reaches the caller (unless the revocation already
    ended the verification), and once the revocation has returned, the token is
    refused."""
    count = len(road.steps_of(scenario))
    for failing in range(count):
        for window in [*range(failing + 1), None]:
            issued = road.issue(scenario)
            revocation = road.revocation(issued)

            def fail(index, name):
                if index == failing:
                    raise Injected(name)

            try:
                road.verify(issued, Steps(services, revocation.at(window, then=fail)).verify)
            except Injected:
                pass
            else:  # a revocation came first, and the verification ended before that step
                assert window is not None
            revocation.complete()
            road.assert_final(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_revocation_whose_row_update_fails_still_refuses(services, road, row, scenario):
    """The revoked state is cached before the row is marked: when marking fails, the
    caller gets the error and the token is refused all the same."""
    issued = road.issue(scenario)

    class Failing:
        def __getattr__(self, name):
            return getattr(services.repository, name)

        def revoke_token(self, *ids):
            raise Injected("revoke_token")

    with pytest.raises(Injected):
        RevokeTokenService(services.client_aware, services.cache, Failing()).revoke_token(
            services.parties.api_key, issued.token)
    assert row(issued.id).is_revoked is False
    assert road.verify(issued) is False


def test_a_revocation_whose_cache_write_fails_changes_nothing(services, road, row):
    issued = road.issue(SCENARIOS["warm"])

    class Failing:
        def __getattr__(self, name):
            return getattr(services.cache, name)

        def set(self, *args, **kwargs):
            raise Injected("set")

    with pytest.raises(Injected):
        RevokeTokenService(services.client_aware, Failing(), services.repository).revoke_token(
            services.parties.api_key, issued.token)
    assert row(issued.id).is_revoked is False
    assert road.verify(issued) is True


def test_the_revoked_state_outlives_any_verification_write(services, road, settings):
    """It lives a lifetime and a second: a state a verification writes from the row
    carries the row's expiry, at most a lifetime away."""
    issued = road.issue(SCENARIOS["warm"])
    before = int(time.time())
    road.revoke(issued)
    state = json.loads(services.cache.client.get(key_of(issued)))
    assert before + LIFETIME + 1 <= state["expires_at"] <= int(time.time()) + LIFETIME + 1
    assert LIFETIME - 5 <= services.cache.client.ttl(key_of(issued)) <= LIFETIME + 1


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_threads_never_accept_a_token_after_its_revocation(services, road, row, scenario):
    """Fourteen verifiers and four revokers on one token at once, round after round:
    a verification that starts after any revocation returned is never accepted."""
    verifiers, revokers, rounds = 14, 4, 20
    accepted_before, accepted_after, errors = [], [], []
    issued = road.issue(scenario)
    began = time.perf_counter()
    road.verify(issued)
    took = time.perf_counter() - began  # the revocations land among the first verifications
    for _ in range(rounds):
        issued = road.issue(scenario)
        start = threading.Barrier(verifiers + revokers)
        returned = threading.Event()

        def verifier():
            start.wait()
            for _ in range(8):
                after = returned.is_set()
                try:
                    accepted = road.verify(issued)
                except Exception as error:  # noqa: BLE001 - reported below
                    errors.append(error)
                    return
                if accepted:
                    (accepted_after if after else accepted_before).append(issued.id)

        def revoker(delay):
            start.wait()
            time.sleep(delay)
            try:
                road.revoke(issued)
            except BaseException as error:  # noqa: BLE001 - reported below
                errors.append(error)
                return
            returned.set()

        threads = [threading.Thread(target=verifier) for _ in range(verifiers)]
        threads += [threading.Thread(target=revoker, args=(random.uniform(0, took * verifiers / 2),)) for _ in range(revokers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        road.assert_final(issued, row)
    assert errors == []
    assert accepted_after == []
    assert accepted_before  # the verifiers did race the revocations
