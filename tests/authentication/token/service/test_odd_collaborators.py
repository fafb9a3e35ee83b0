"""The token services with collaborators that answer oddly: whatever the same Python
would accept works alike, and whatever it would raise is raised as it is."""

import uuid

import pytest
from joserfc import jwt
from joserfc.jwk import OctKey

from vexa_core.authentication.token.service import VerifyTokenService
from vexa_core.exception import UnauthorizedException

SECRET_KEY = "token-tests-signing-key-0123456789abcdef"
LIFETIME = 43200 * 60


class Refusing:
    """An object that can be neither tested for truth nor compared."""

    def __bool__(self):
        raise LookupError("no truth")

    def __lt__(self, other):
        raise LookupError("no order")

    __gt__ = __lt__


class Answering:
    """Stands in front of a collaborator; `answers[name]` replaces what a method returns."""

    def __init__(self, inner, **answers):
        self._inner, self._answers = inner, answers

    def __getattr__(self, name):
        if name in self._answers:
            answer = self._answers[name]
            return lambda *args, **kwargs: answer(*args, **kwargs) if callable(answer) else answer
        return getattr(self._inner, name)


def expiration_of(services, shape):
    def answer():
        expiry, lifetime = services.create.get_token_expiration()
        return shape(expiry, lifetime)
    return answer


CASES = {
    "expiration as a list": (
        lambda s: {"create": Answering(s.create, get_token_expiration=expiration_of(s, lambda e, l: [e, l]))}, None),
    "expiration of three items": (
        lambda s: {"create": Answering(s.create, get_token_expiration=expiration_of(s, lambda e, l: (e, l, l)))},
        ValueError),
    "expiration not iterable": (lambda s: {"create": Answering(s.create, get_token_expiration=7)}, TypeError),
    "lifetime without order": (
        lambda s: {"create": Answering(s.create, get_token_expiration=expiration_of(s, lambda e, l: (e, Refusing())))},
        TypeError),
    "client id without truth": (
        lambda s: {"client_aware": Answering(s.client_aware, get_client_id_by_api_key=Refusing())}, LookupError),
    "cache answer without truth": (lambda s: {"cache": Answering(s.cache, get=Refusing())}, LookupError),
    "cache answer as bytes": (lambda s: {"cache": Answering(s.cache, get=b'{"is_revoked": false, "expires_at": 99999999999}')},
                              None),
    "cache answer not JSON text": (lambda s: {"cache": Answering(s.cache, get=12)}, TypeError),
    "cache answer a JSON list": (lambda s: {"cache": Answering(s.cache, get="[1]")}, TypeError),
    "cache answer revoked": (lambda s: {"cache": Answering(s.cache, get='{"is_revoked": true}')},
                             UnauthorizedException),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES)
def test_verification(services, case):
    replace, error = case
    parts = {"client_aware": services.client_aware, "cache": services.cache, "create": services.create,
             **replace(services)}
    verifier = VerifyTokenService(parts["client_aware"], parts["cache"], parts["create"], services.repository)
    token = services.create.create_token(services.parties.user)
    if error is None:
        assert verifier.verify_token_and_get_user_id(services.parties.api_key, token.token) == token.user_id
    else:
        with pytest.raises(error):
            verifier.verify_token_and_get_user_id(services.parties.api_key, token.token)


def test_a_state_that_refuses_its_fields(services):
    class Stubborn(VerifyTokenService):
        def _get_token(self, client_id, user_id, token_id):
            return Refusing()

    verifier = Stubborn(services.client_aware, services.cache, services.create, services.repository)
    token = services.create.create_token(services.parties.user)
    with pytest.raises(AttributeError):
        verifier.verify_token_and_get_user_id(services.parties.api_key, token.token)


def spelled(value, form):
    return {"canonical": str, "upper case": lambda u: str(u).upper(), "braces": lambda u: "{%s}" % u,
            "urn": lambda u: u.urn, "bare digits": lambda u: u.hex}[form](value)


@pytest.mark.parametrize("form", ["canonical", "upper case", "braces", "urn", "bare digits"])
def test_verification_and_revocation_name_one_entry_however_the_ids_are_spelled(services, form):
    token = services.create.create_token(services.parties.user)
    claims = {"sub": spelled(token.user_id, form), "jti": spelled(token.id, form), "exp": token.expires_at.timestamp()}
    access_token = jwt.encode({"alg": "HS256"}, claims, OctKey.import_key(SECRET_KEY), algorithms=["HS256"])
    assert services.verify.verify_token_and_get_user_id(services.parties.api_key, access_token) == token.user_id
    assert services.revoke.revoke_token(services.parties.api_key, access_token) is True
    key = f"token::{token.client_id}::{token.user_id}::{token.id}"
    assert '"is_revoked": true' in services.cache.client.get(key)
    for presented in (access_token, token.token):
        with pytest.raises(UnauthorizedException):
            services.verify.verify_token_and_get_user_id(services.parties.api_key, presented)


@pytest.mark.parametrize("claim", ["sub", "jti"])
@pytest.mark.parametrize("value", ["not-a-uuid", "{%s}" % ("0" * 31), "12345678-1234-1234-1234-12345678123g", 12, ["x"]])
def test_ids_that_are_no_uuid_fail_as_uuid_fails(services, claim, value):
    try:
        uuid.UUID(value)
    except Exception as error:
        expected = type(error), str(error)
    claims = {"sub": str(uuid.uuid4()), "jti": str(uuid.uuid4()), claim: value}
    access_token = jwt.encode({"alg": "HS256"}, claims, OctKey.import_key(SECRET_KEY), algorithms=["HS256"])
    for call in (services.verify.verify_token_and_get_user_id, services.revoke.revoke_token):
        with pytest.raises(Exception) as raised:
            call(services.parties.api_key, access_token)
        assert (type(raised.value), str(raised.value)) == expected
