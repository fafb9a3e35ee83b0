"""Logging a user in: one answer for every refusal, one Argon2id verification on every path."""

import inspect
import time
import uuid

import pytest

from vexa_core.authentication import AuthenticationDbSettings
from vexa_core.authentication.common.base64_helper import encode_base64
from vexa_core.authentication.token.repository.models import TokenComplete
from vexa_core.authentication.user.helper.helper import UserHelper
from vexa_core.authentication.user.service import AuthenticateUserService
from vexa_core.exception import InvalidClientException, UnauthorizedException

REFUSED = "Identifier or password is incorrect."


@pytest.fixture
def user(auth, client_key):
    return auth.create_user_service.create_user(client_key, "ada")


def with_secret(key, secret):
    return key[: key.rindex(".") + 1] + secret


def test_the_class_reads_as_python(auth):
    service = auth.authenticate_user_service
    assert type(service) is AuthenticateUserService
    assert list(inspect.signature(AuthenticateUserService).parameters) == ["create_token_service", "user_service"]
    assert list(inspect.signature(service.authenticate_user).parameters) == ["api_key", "identifier", "secret"]
    assert list(vars(service)) == ["user_service", "create_token_service", "user_helper", "hash_service"]
    assert service.hash_service is AuthenticationDbSettings().password_hash_service
    assert service.hash_service is auth.create_user_service.hash_service


def test_a_log_in_gives_a_bearer_token(auth, client_key, user):
    token = auth.authenticate_user_service.authenticate_user(client_key, "ada", user.secret)
    assert type(token) is TokenComplete
    assert (token.token_type, token.user_id, token.client_id, token.is_revoked) == ("Bearer", user.id, user.client_id, False)
    assert auth.verify_token_service.verify_token_and_get_user_id(client_key, token.token) == user.id


def test_the_prefix_and_identifier_segment_of_the_key_play_no_part(auth, client_key, user):
    key = user.secret
    id_segment, _, secret = key[8:].split(".")
    for variant in ["ZZZZZZZZ" + key[8:], key[:8] + id_segment + "." + encode_base64("mallory") + "." + secret]:
        assert auth.authenticate_user_service.authenticate_user(client_key, "ada", variant).user_id == user.id


def refusal_cases(auth, client_key, user, new_client):
    key = user.secret
    return {
        "wrong identifier": (client_key, "eve", key),
        "identifier in another case": (client_key, "Ada", key),
        "identifier with a blank": (client_key, "ada ", key),
        "wrong secret": (client_key, "ada", with_secret(key, UserHelper().generate_secret())),
        "unknown user": (client_key, "ada", key[:8] + encode_base64(uuid.uuid4()) + key[8 + 48 :]),
        "another client": (new_client().api_key, "ada", key),
    }


CASES = ["wrong identifier", "identifier in another case", "identifier with a blank", "wrong secret", "unknown user",
         "another client"]


@pytest.mark.parametrize("case", CASES)
def test_every_refusal_has_one_answer(auth, client_key, user, new_client, case):
    arguments = refusal_cases(auth, client_key, user, new_client)[case]
    with pytest.raises(UnauthorizedException) as raised:
        auth.authenticate_user_service.authenticate_user(*arguments)
    assert (str(raised.value), raised.value.status_code, raised.value.__cause__) == (REFUSED, 401, None)


def test_an_inactive_user_cannot_log_in(auth, client_key, user, engine):
    import sqlalchemy as sa

    with engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET is_active = false"))
    with pytest.raises(UnauthorizedException, match=f"^{REFUSED}$"):
        auth.authenticate_user_service.authenticate_user(client_key, "ada", user.secret)


def test_an_unreadable_stored_hash_refuses(auth, client_key, user, engine):
    import sqlalchemy as sa

    with engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET secret = 'not a hash'"))
    with pytest.raises(UnauthorizedException, match=f"^{REFUSED}$"):
        auth.authenticate_user_service.authenticate_user(client_key, "ada", user.secret)


def test_the_user_key_is_parsed_before_the_client_key(auth, user):
    with pytest.raises(UnauthorizedException, match=r"^Invalid token\.$"):
        auth.authenticate_user_service.authenticate_user("not a client key", "ada", "malformed")
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        auth.authenticate_user_service.authenticate_user("not.a.client key", "ada", user.secret)


class CountingHashService:
    """The settings' hash service, counting what it verifies against."""

    def __init__(self, inner):
        self.inner, self.verified = inner, []

    def hash(self, password):
        return self.inner.hash(password)

    def verify(self, password, hashed_password):
        self.verified.append(hashed_password)
        return self.inner.verify(password, hashed_password)


@pytest.mark.parametrize("case", CASES)
def test_every_refusal_verifies_one_argon2id_hash_of_the_same_costs(auth, client_key, user, new_client, case):
    service = auth.authenticate_user_service
    counting = service.hash_service = CountingHashService(service.hash_service)
    arguments = refusal_cases(auth, client_key, user, new_client)[case]
    with pytest.raises(UnauthorizedException):
        service.authenticate_user(*arguments)
    [hashed] = counting.verified
    stored = auth.get_user_service.get_user(client_key, user.id).secret
    assert hashed.startswith("$argon2id$v=19$m=65536,t=3,p=4$")
    assert hashed.split("$")[:4] == stored.split("$")[:4]


def test_refusing_an_unknown_identifier_takes_as_long_as_a_wrong_secret(auth, client_key, user, new_client):
    # Measured in the process's CPU time: the verification computes in this process's
    # threads, so the clock counts its work whatever else the machine runs. A refusal
    # that skipped the verification would cost a small fraction of one.
    cases = refusal_cases(auth, client_key, user, new_client)

    def work(case):
        start = time.process_time()
        with pytest.raises(UnauthorizedException):
            auth.authenticate_user_service.authenticate_user(*cases[case])
        return time.process_time() - start

    spent = {case: [] for case in ["wrong secret", "unknown user", "wrong identifier", "another client"]}
    for _ in range(3):
        for case, times in spent.items():
            times.append(work(case))
    wrong_secret = min(spent.pop("wrong secret"))
    for case, times in spent.items():
        assert min(times) > wrong_secret / 3, (case, times, wrong_secret)
