"""CreateTokenService: signed token, row and cached state of a newly issued token."""

import datetime
import inspect
import json
import uuid

import pydantic
import pytest
import redis
from joserfc import jwt
from joserfc.errors import UnsupportedAlgorithmError
from joserfc.jwk import OctKey

import vexa_core.authentication.token.service as token_service
from vexa_core.authentication.token.repository.models import Token, TokenComplete
from vexa_core.authentication.token.service import CreateTokenService
from vexa_core.cache import RedisCacheService

SECRET_KEY = "token-tests-signing-key-0123456789abcdef"
LIFETIME = 43200 * 60


def decoded(token):
    return jwt.decode(token, OctKey.import_key(SECRET_KEY), algorithms=["HS256", "HS512"])


def test_package_publishes_the_three_services():
    assert list(inspect.signature(CreateTokenService).parameters) == ["cache_service", "token_repository"]


def test_issued_token(services, row, now):
    user = services.parties.user
    before = now()
    issued = services.create.create_token(user)
    after = now()

    assert isinstance(issued, TokenComplete)
    assert (issued.token_type, issued.is_revoked, issued.user_id, issued.client_id) == ("Bearer", False, user.id,
                                                                                         user.client_id)
    token = decoded(issued.token)
    assert token.header == {"typ": "JWT", "alg": "HS256"}
    assert list(token.claims.items()) == [("sub", str(user.id)), ("client_id", str(user.client_id)),
                                          ("identifier", user.identifier), ("jti", str(issued.id))]

    assert issued.expires_at.tzinfo is None
    expires_at = int(issued.expires_at.timestamp())
    assert before + LIFETIME <= expires_at <= after + LIFETIME
    assert tuple(row(issued.id)) == (issued.id, user.id, user.client_id, False, expires_at)

    key = f"token::{user.client_id}::{user.id}::{issued.id}"
    assert len(key) == 119
    assert services.cache.client.get(key) == f'{{"is_revoked": false, "expires_at": {expires_at}}}'
    assert LIFETIME - 60 <= services.cache.client.ttl(key) <= LIFETIME  # counting down since it was set


def test_subject_and_client_differ(services):
    issued = services.create.create_token(services.parties.user)
    claims = decoded(issued.token).claims
    assert claims["sub"] == str(services.parties.user.id) != claims["client_id"] == str(services.parties.client_id)


def test_get_token_expiration(services, settings, monkeypatch):
    monkeypatch.setattr(settings, "auth_access_token_expire_minutes", 2)
    before = datetime.datetime.now()
    expiry, lifetime = services.create.get_token_expiration()
    assert lifetime == 120 and type(lifetime) is int
    assert before + datetime.timedelta(seconds=120) <= expiry <= datetime.datetime.now() + datetime.timedelta(seconds=120)
    assert expiry.tzinfo is None


def test_access_token_copies_the_claims(services):
    data = {"sub": "x"}
    token = services.create._create_access_token(data)
    assert data == {"sub": "x"} and decoded(token).claims == {"sub": "x"}


def test_configured_algorithm_signs(services, settings, monkeypatch):
    monkeypatch.setattr(settings, "auth_algorithm", "HS512")
    issued = services.create.create_token(services.parties.user)
    assert decoded(issued.token).header["alg"] == "HS512"
    assert services.verify.verify_token_and_get_user_id(services.parties.api_key, issued.token) == services.parties.user.id


def test_unsigned_tokens_are_never_made(services, settings, monkeypatch, row):
    monkeypatch.setattr(settings, "auth_algorithm", "none")
    with pytest.raises(UnsupportedAlgorithmError):
        services.create._create_access_token({"sub": "x"})


def test_user_without_id(services, recorder):
    cache, repository = recorder(services.cache), recorder(services.repository)
    user = services.parties.user.model_copy(update={"id": None})
    with pytest.raises(pydantic.ValidationError):
        CreateTokenService(cache, repository).create_token(user)
    assert cache.calls == repository.calls == []


def test_cache_failure_leaves_the_row(services, row):
    created = []

    class Repository:
        def create_token(self, token):
            created.append(token.id)
            services.repository.create_token(token)

    unreachable = RedisCacheService(host="127.0.0.1", port=1)
    with pytest.raises(redis.ConnectionError):
        CreateTokenService(unreachable, Repository()).create_token(services.parties.user)
    assert row(created[0]).is_revoked is False


def test_an_already_expired_token_is_not_cached(services, settings, monkeypatch, row):
    """A negative lifetime setting: Redis refuses such a time to live, so only the row is written."""
    monkeypatch.setattr(settings, "auth_access_token_expire_minutes", -1)
    issued = services.create.create_token(services.parties.user)
    user = services.parties.user
    assert row(issued.id).expires_at == int(issued.expires_at.timestamp())
    assert services.cache.client.exists(f"token::{user.client_id}::{user.id}::{issued.id}") == 0


def test_a_token_expiring_this_second_is_cached_for_one(services, clock, monkeypatch):
    user = services.parties.user
    token = Token(id=uuid.uuid4(), user_id=user.id, client_id=user.client_id, is_revoked=False, expires_at=clock.seconds)
    stored, store = [], services.cache.set
    monkeypatch.setattr(services.cache, "set",
                        lambda key, value, ttl=None: stored.append((key, value, ttl)) or store(key, value, ttl=ttl))
    services.create._store_token(token)
    key = f"token::{user.client_id}::{user.id}::{token.id}"
    value = f'{{"is_revoked": false, "expires_at": {clock.seconds}}}'
    assert stored == [(key, value, 1)]
    # In Redis for that one second, which may be over by the time it is read back.
    assert services.cache.client.pttl(key) <= 1000 and services.cache.client.get(key) in (value, None)
