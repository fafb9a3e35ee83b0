"""A revocation is final: once `revoke_token` has returned True, no verification that
starts afterwards accepts the token, whatever the interleaving with verifications
already running (their cache misses, re-caches and extensions) and whatever step of
theirs fails.

When the revoked state is lost from the cache afterwards (a Redis restart, flush,
eviction or failover), a verification that read the token's row before the
revocation can still write the unrevoked state it read; that state lives less than
UNCHECKED_STATE_SECONDS from that row read, and the verification replaces it with the
revoked state once it has read the row again.

A verification's steps are its calls on the cache and on the token repository. The
deterministic tests run a verification whose collaborators stop before each of those
calls in turn and complete a revocation there (or fail the call, or lose the cached
state), and then check every verification that starts afterwards; the threaded tests
run many verifiers and revokers at once against the real servers."""

import datetime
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
UNCHECKED_STATE_SECONDS = 5  # how long a state read from the row may live before it is checked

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
    """Stands in front of a verifier's (or a revoker's) cache and token repository and
    numbers their calls (`names`, and `calls`: their arguments); `before(index, name)`
    runs before each, and may raise to fail it."""

    def __init__(self, services, before=None):
        self.names, self.calls, self.before = [], [], before
        self.cache = self._proxy(services.cache, "cache")
        self.repository = self._proxy(services.repository, "repository")
        self.verify = VerifyTokenService(services.client_aware, self.cache, services.create, self.repository)
        self.revoke = RevokeTokenService(services.client_aware, self.cache, self.repository)

    def _proxy(self, inner, label):
        steps = self

        class Proxy:
            def __getattr__(self, name):
                target = getattr(inner, name)

                def step(*args, **kwargs):
                    index = len(steps.names)
                    steps.names.append(f"{label}.{name}")
                    steps.calls.append((args, kwargs))
                    if steps.before:
                        steps.before(index, f"{label}.{name}")
                    return target(*args, **kwargs)

                return step

        return Proxy()


def key_of(issued):
    return f"token::{issued.client_id}::{issued.user_id}::{issued.id}"


@pytest.fixture
def tokens(services, clock):
    """Issues a token for a scenario; checks the token is refused and stays revoked."""

    class Tokens:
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

        def revocation(self, issued, lost=False):
            """A revocation that completes before step `n` of a verification (`at(n)`);
            from then on, before each later step and whenever `check` is called, a
            verification that starts refuses the token (`lost`: the revoked state may
            have been lost, and it may accept it through a state that dies within the
            bound)."""
            tokens = self

            class Revocation:
                done = False

                def complete(self):
                    if not self.done:
                        self.done = True
                        tokens.revoke(issued)
                    self.check()

                def check(self):
                    if self.done and tokens.verify(issued):
                        assert lost
                        tokens.assert_unchecked(issued)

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

        def assert_unchecked(self, issued):
            """The entry holds an unrevoked state that dies within the bound."""
            state = json.loads(services.cache.client.get(key_of(issued)))
            assert state["is_revoked"] is False
            assert 0 < services.cache.client.pttl(key_of(issued)) < UNCHECKED_STATE_SECONDS * 1000

        def assert_refused(self, issued, row):
            """Refused now, and nothing unrevoked left in the cache (the revoked state, or
            nothing: it may have been lost)."""
            assert self.verify(issued) is False
            value = services.cache.client.get(key_of(issued))
            assert value is None or json.loads(value)["is_revoked"] is True
            assert row(issued.id).is_revoked is True
            services.cache.delete(key_of(issued))
            assert self.verify(issued) is False
            assert services.cache.get(key_of(issued)) is None

        def lose(self, issued):
            """The cached state is lost, as when Redis restarts without persistence."""
            services.cache.client.delete(key_of(issued))

        def steps_of(self, scenario):
            """The names of a verification's steps, undisturbed."""
            issued = self.issue(scenario)
            steps = Steps(services)
            assert self.verify(issued, steps.verify) is True
            return steps.names

    return Tokens()


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_the_steps_of_a_verification_in_each_scenario(tokens, scenario):
    """What the windows below stand between: the miss reads the row and fills the empty
    entry; the extension moves the row, then replaces the state that verification
    read. Either writes for a few seconds, reads the row again, then lengthens its own
    state."""
    checked = ["cache.compare_and_set", "repository.get_token", "cache.compare_and_set"]
    cold = ["repository.get_token", *checked] if scenario.cold else []
    extends = ["repository.update_token", *checked] if scenario.extends else []
    assert tokens.steps_of(scenario) == ["cache.get", *cold, *extends]


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_revocation_in_any_window_of_a_verification(services, tokens, row, scenario):
    """Between each pair of a verification's steps, a revocation completes; every
    verification that starts after it (while the first is still running, and after
    it ended) refuses the token. The first one may go either way: it started before."""
    for window in range(len(tokens.steps_of(scenario)) + 1):
        issued = tokens.issue(scenario)
        revocation = tokens.revocation(issued)
        tokens.verify(issued, Steps(services, revocation.at(window)).verify)
        revocation.complete()  # after the last step, when the verification took no more
        tokens.assert_final(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_revocation_between_two_interleaved_verifications(services, tokens, row, scenario):
    """A second verification runs inside a window of the first, and the revocation
    inside a window of the second."""
    count = len(tokens.steps_of(scenario))
    for outer in range(count):
        for inner in range(count):
            issued = tokens.issue(scenario)
            revocation = tokens.revocation(issued)

            def outer_before(index, name):
                if index == outer:
                    tokens.verify(issued, Steps(services, revocation.at(inner)).verify)
                revocation.check()

            tokens.verify(issued, Steps(services, outer_before).verify)
            revocation.complete()
            tokens.assert_final(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_verification_step_that_fails(services, tokens, row, scenario):
    """Each step of a verification fails in turn (the row read, the cache write, the
    row update, the re-read), with a revocation completed in any window before it or
    after the failure: the error reaches the caller (unless the revocation already
    ended the verification), and once the revocation has returned, the token is
    refused."""
    count = len(tokens.steps_of(scenario))
    for failing in range(count):
        for window in [*range(failing + 1), None]:
            issued = tokens.issue(scenario)
            revocation = tokens.revocation(issued)

            def fail(index, name):
                if index == failing:
                    raise Injected(name)

            try:
                tokens.verify(issued, Steps(services, revocation.at(window, then=fail)).verify)
            except Injected:
                pass
            else:  # a revocation came first, and the verification ended before that step
                assert window is not None
            revocation.complete()
            tokens.assert_final(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_revoked_state_lost_in_any_window_of_a_verification(services, tokens, row, scenario):
    """A revocation completes in a window of a verification, and its revoked state is
    lost then or in any later window (or after the verification ended). A verification
    that starts afterwards refuses the token, or accepts it through the state the first
    one wrote from the row it read before the revocation, which dies within the bound;
    once the first one has ended, nothing unrevoked is left."""
    count = len(tokens.steps_of(scenario))
    for window in range(count + 1):
        for lost in range(window, count + 1):
            issued = tokens.issue(scenario)
            revocation = tokens.revocation(issued, lost=True)

            def lose(index, name):
                if index == lost:
                    tokens.lose(issued)

            tokens.verify(issued, Steps(services, revocation.at(window, then=lose)).verify)
            revocation.complete()
            if lost == count:
                tokens.lose(issued)
            tokens.assert_refused(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_step_that_fails_after_a_lost_revoked_state(services, tokens, row, scenario):
    """As above, and a step of the verification fails: the error reaches the caller,
    and whatever unrevoked state it left dies within the bound. The state is lost right
    after the revocation returned, or right before the failing step."""
    count = len(tokens.steps_of(scenario))
    for failing in range(count):
        for window in range(failing + 1):
            for lost in sorted({window, failing}):
                issued = tokens.issue(scenario)
                revocation = tokens.revocation(issued, lost=True)

                def then(index, name):
                    if index == lost:
                        tokens.lose(issued)
                    if index == failing:
                        raise Injected(name)

                try:
                    tokens.verify(issued, Steps(services, revocation.at(window, then=then)).verify)
                except Injected:
                    pass
                revocation.complete()
                if services.cache.client.get(key_of(issued)) is not None and tokens.verify(issued):
                    tokens.assert_unchecked(issued)
                    tokens.lose(issued)  # as it expires
                tokens.assert_refused(issued, row)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
@pytest.mark.parametrize("lost", [1, 2], ids=["before the row is marked", "before the second write"])
def test_a_revoked_state_lost_while_the_revocation_runs(services, tokens, row, scenario, lost):
    """The revoked state is lost inside the revocation, and a whole verification runs
    there: before the row is marked, it reads the unrevoked row twice and caches it for
    the token's lifetime. The revocation writes the revoked state again once the row is
    marked."""
    issued = tokens.issue(scenario)

    def before(index, name):
        if index == lost:
            tokens.lose(issued)
            assert tokens.verify(issued) is (lost == 1)

    revocation = Steps(services, before)
    assert revocation.revoke.revoke_token(services.parties.api_key, issued.token) is True
    assert revocation.names == ["cache.set", "repository.revoke_token", "cache.set"]
    tokens.assert_final(issued, row)


@pytest.mark.parametrize("extends", [False, True], ids=["cold", "extends"])
@pytest.mark.parametrize("seconds", range(UNCHECKED_STATE_SECONDS + 1))
def test_an_unchecked_state_lives_the_bound_from_the_row_step(services, tokens, clock, extends, seconds):
    """The row read (or move) takes `seconds`, and the verification fails when it reads
    the row again: the state it wrote lives until the bound from the start of that row
    step (counted in whole seconds, so one fewer), or is not written once that has
    passed (the verification then accepts the token, as it read it)."""
    issued = tokens.issue(SCENARIOS["warm, extends" if extends else "cold"])
    row_steps = []

    def before(index, name):
        if name.startswith("repository."):
            row_steps.append(name)
            if len(row_steps) == 1:
                clock.move(seconds)
            else:
                raise Injected(name)

    left = UNCHECKED_STATE_SECONDS - 1 - seconds
    steps = Steps(services, before)
    verification = steps.verify
    if left < 1:
        assert tokens.verify(issued, verification) is True
    else:
        with pytest.raises(Injected):
            tokens.verify(issued, verification)
    assert row_steps[0] == ("repository.update_token" if extends else "repository.get_token")
    value = json.loads(services.cache.client.get(key_of(issued)) or "null")
    if left < 1:  # the entry as it stood: empty, or the state from before the extension
        assert value == (state_of(issued) if extends else None)
    else:
        expires_at = clock.seconds - seconds + LIFETIME if extends else state_of(issued)["expires_at"]
        [(args, kwargs)] = [call for name, call in zip(steps.names, steps.calls) if name == "cache.compare_and_set"]
        assert (json.loads(args[2]), kwargs) == ({"is_revoked": False, "expires_at": expires_at}, {"ttl": left})
        # Read back from Redis, where its time, counting down since it was written, may be over.
        assert value in (json.loads(args[2]), None) and services.cache.client.pttl(key_of(issued)) <= left * 1000


def state_of(issued):
    return {"is_revoked": False, "expires_at": int(issued.expires_at.timestamp())}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_a_revocation_whose_row_update_fails_still_refuses(services, tokens, row, scenario):
    """The revoked state is cached before the row is marked: when marking fails, the
    caller gets the error and the token is refused all the same."""
    issued = tokens.issue(scenario)

    class Failing:
        def __getattr__(self, name):
            return getattr(services.repository, name)

        def revoke_token(self, *ids):
            raise Injected("revoke_token")

    with pytest.raises(Injected):
        RevokeTokenService(services.client_aware, services.cache, Failing()).revoke_token(
            services.parties.api_key, issued.token)
    assert row(issued.id).is_revoked is False
    assert tokens.verify(issued) is False


def test_a_revocation_whose_cache_write_fails_changes_nothing(services, tokens, row):
    issued = tokens.issue(SCENARIOS["warm"])

    class Failing:
        def __getattr__(self, name):
            return getattr(services.cache, name)

        def set(self, *args, **kwargs):
            raise Injected("set")

    with pytest.raises(Injected):
        RevokeTokenService(services.client_aware, Failing(), services.repository).revoke_token(
            services.parties.api_key, issued.token)
    assert row(issued.id).is_revoked is False
    assert tokens.verify(issued) is True


def test_the_revoked_state_outlives_any_verification_write(services, tokens, settings):
    """It lives a lifetime and a second: a state a verification writes from the row
    carries the row's expiry, at most a lifetime away."""
    issued = tokens.issue(SCENARIOS["warm"])
    before = int(time.time())
    tokens.revoke(issued)
    state = json.loads(services.cache.client.get(key_of(issued)))
    assert before + LIFETIME + 1 <= state["expires_at"] <= int(time.time()) + LIFETIME + 1
    assert LIFETIME - 60 <= services.cache.client.ttl(key_of(issued)) <= LIFETIME + 1  # counting down since it was set


def race(tokens, issued, verifiers, revokers, took, losing=False):
    """One round on one token: `verifiers` threads verify it eight times each while
    `revokers` threads revoke it, each after a random delay within the first few
    verifications; with `losing`, one more thread keeps deleting its cached state until
    the revocations have returned, and once more then. Returns, for each verification
    that accepted the token, how long after the first revocation returned it started
    (None: before), and the errors."""
    start = threading.Barrier(verifiers + revokers + losing)
    returned, accepted, errors = [], [], []

    def verifier():
        start.wait()
        for _ in range(8):
            started = time.monotonic()
            first = returned[0] if returned else None
            try:
                if tokens.verify(issued):
                    accepted.append(None if first is None else started - first)
            except Exception as error:  # noqa: BLE001 - reported by the caller
                errors.append(error)
                return

    def revoker(delay):
        start.wait()
        time.sleep(delay)
        try:
            tokens.revoke(issued)
        except BaseException as error:  # noqa: BLE001 - reported by the caller
            errors.append(error)
            return
        returned.append(time.monotonic())

    def deleter():
        start.wait()
        while any(thread.is_alive() for thread in revoking):
            tokens.lose(issued)
            time.sleep(0.0005)
        tokens.lose(issued)

    revoking = [threading.Thread(target=revoker, args=(random.uniform(0, took * verifiers / 2),))
                for _ in range(revokers)]
    threads = [*(threading.Thread(target=verifier) for _ in range(verifiers)), *revoking]
    if losing:
        threads.append(threading.Thread(target=deleter))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return accepted, errors


def one_verification(tokens, scenario):
    """How long one verification takes in this scenario (the revocations land among
    the first verifications)."""
    issued = tokens.issue(scenario)
    began = time.perf_counter()
    tokens.verify(issued)
    return time.perf_counter() - began


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_threads_never_accept_a_token_after_its_revocation(services, tokens, row, scenario):
    """Fourteen verifiers and four revokers on one token at once, round after round:
    a verification that starts after any revocation returned is never accepted."""
    took, accepted, errors = one_verification(tokens, scenario), [], []
    for _ in range(20):
        issued = tokens.issue(scenario)
        round_accepted, round_errors = race(tokens, issued, verifiers=14, revokers=4, took=took)
        accepted += round_accepted
        errors += round_errors
        tokens.assert_final(issued, row)
    assert errors == []
    assert [after for after in accepted if after is not None] == []
    assert None in accepted  # the verifiers did race the revocations


@pytest.fixture
def running_clock(clock, monkeypatch):
    """The services' clock going on from where it stands at the pace of real time (it
    still moves when told): the bound on an unchecked state's life, which the services
    count on their clock, then holds in the real time that the threads measure, however
    long a thread waits between two of its steps."""
    import vexa_core.authentication.token.service.verify_token_service as verify_module

    stopped, started = verify_module.datetime, time.monotonic()
    monkeypatch.setattr(stopped, "now", classmethod(
        lambda cls, tz=None: cls.current + datetime.timedelta(seconds=time.monotonic() - started)))
    return clock


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_threads_with_a_lost_revoked_state(services, tokens, row, running_clock, scenario):
    """Eight verifiers and two revokers on one token at once, and a thread that keeps
    deleting the cached state until the revocations have returned, and once more then:
    a verification that starts more than the bound after a revocation returned never
    accepts the token, and once the threads are done nothing unrevoked is left."""
    took, accepted, errors = one_verification(tokens, scenario), [], []
    for _ in range(20):
        issued = tokens.issue(scenario)
        round_accepted, round_errors = race(tokens, issued, verifiers=8, revokers=2, took=took, losing=True)
        accepted += round_accepted
        errors += round_errors
        tokens.assert_refused(issued, row)
    assert errors == []
    assert [after for after in accepted if after is not None and after > UNCHECKED_STATE_SECONDS] == []
