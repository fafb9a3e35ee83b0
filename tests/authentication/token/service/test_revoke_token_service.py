"""RevokeTokenService, and revocation racing verification."""

import inspect
import json
import uuid

import pytest
from joserfc import jwt
from joserfc.errors import BadSignatureError, InvalidTokenError
from joserfc.jwk import OctKey

from vexa_core.authentication.token.service import RevokeTokenService, VerifyTokenService
from vexa_core.exception import InvalidClientException, UnauthorizedException

SECRET_KEY = "token-tests-signing-key-0123456789abcdef"
LIFETIME = 43200 * 60


def key_of(issued):
    return f"token::{issued.client_id}::{issued.user_id}::{issued.id}"


def refused(services, issued):
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        services.verify.verify_token_and_get_user_id(services.parties.api_key, issued.token)
    return True


def test_class():
    assert list(inspect.signature(RevokeTokenService).parameters) == [
        "client_aware_service", "cache_service", "token_repository"]


def test_revoke(services, row):
    issued = services.create.create_token(services.parties.user)
    assert services.revoke.revoke_token(services.parties.api_key, issued.token) is True
    assert json.loads(services.cache.client.get(key_of(issued)))["is_revoked"] is True
    assert row(issued.id).is_revoked is True
    assert refused(services, issued)
    assert services.revoke.revoke_token(services.parties.api_key, issued.token) is True


def test_an_expired_token_is_revoked(services, settings, monkeypatch, row):
    monkeypatch.setattr(settings, "auth_access_token_expire_minutes", -1)
    issued = services.create.create_token(services.parties.user)
    assert services.revoke.revoke_token(services.parties.api_key, issued.token) is True
    assert row(issued.id).is_revoked is True


def test_another_clients_key_changes_nothing(services, row):
    """No token of that client matches: the answer is False."""
    issued = services.create.create_token(services.parties.user)
    assert services.revoke.revoke_token(services.parties.other_api_key, issued.token) is False
    assert row(issued.id).is_revoked is False
    assert services.cache.client.exists(key_of(issued)) == 1


@pytest.mark.parametrize("token, error", [
    (lambda i: jwt.encode({"alg": "HS256"}, {"jti": str(i.id)}, OctKey.import_key(SECRET_KEY)), InvalidTokenError),
    (lambda i: jwt.encode({"alg": "HS256"}, {"sub": str(i.user_id), "jti": str(i.id)},
                          OctKey.import_key("another-key-0123456789abcdefghij")), BadSignatureError),
])
def test_refused_tokens_change_nothing(services, row, recorder, token, error):
    issued = services.create.create_token(services.parties.user)
    cache = recorder(services.cache)
    with pytest.raises(error):
        RevokeTokenService(services.client_aware, cache, services.repository).revoke_token(
            services.parties.api_key, token(issued))
    assert cache.calls == []
    assert row(issued.id).is_revoked is False


def test_a_bad_client_key_fails_before_decoding(services):
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        services.revoke.revoke_token(services.parties.api_key[:-1] + "x", "not a token")
