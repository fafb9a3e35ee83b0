"""RevokeTokenService, and revocation racing verification."""

import inspect
import json
import threading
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
    assert RevokeTokenService.__doc__ == "Revoke Token Service."
    assert list(inspect.signature(RevokeTokenService).parameters) == [
        "client_aware_service", "cache_service", "token_repository"]


def test_revoke(services, row):
    issued = services.create.create_token(services.parties.user)
    assert services.revoke.revoke_token(services.parties.api_key, issued.token) is True
    assert services.cache.client.exists(key_of(issued)) == 0
    assert row(issued.id).is_revoked is True
    assert refused(services, issued)
    assert services.revoke.revoke_token(services.parties.api_key, issued.token) is True


def test_an_expired_token_is_revoked(services, settings, monkeypatch, row):
    monkeypatch.setattr(settings, "auth_access_token_expire_minutes", -1)
    issued = services.create.create_token(services.parties.user)
    assert services.revoke.revoke_token(services.parties.api_key, issued.token) is True
    assert row(issued.id).is_revoked is True


def test_another_clients_key_changes_nothing(services, row):
    issued = services.create.create_token(services.parties.user)
    assert services.revoke.revoke_token(services.parties.other_api_key, issued.token) is True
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


def test_a_recache_racing_a_revocation_is_undone(services, row):
    """A verification misses the cache and reads the row; the revocation lands
    before it writes the cache: the entry it wrote is deleted again."""
    issued = services.create.create_token(services.parties.user)
    services.cache.delete(key_of(issued))

    class RevokedAfterFirstRead:
        reads = 0

        def __getattr__(self, name):
            return getattr(services.repository, name)

        def get_token(self, *ids):
            state = services.repository.get_token(*ids)
            self.reads += 1
            if self.reads == 1:
                services.revoke.revoke_token(services.parties.api_key, issued.token)
            return state

    verify = VerifyTokenService(services.client_aware, services.cache, services.create, RevokedAfterFirstRead())
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify.verify_token_and_get_user_id(services.parties.api_key, issued.token)
    assert services.cache.client.exists(key_of(issued)) == 0
    assert refused(services, issued)


def test_an_extension_racing_a_revocation_is_undone(services, clock, row):
    """The revocation lands between the row update and the cache write of an extension."""
    issued = services.create.create_token(services.parties.user)
    clock.move(LIFETIME // 2 + 1)

    class RevokedAfterUpdate:
        def __getattr__(self, name):
            return getattr(services.repository, name)

        def update_token(self, token):
            moved = services.repository.update_token(token)
            services.revoke.revoke_token(services.parties.api_key, issued.token)
            return moved

    verify = VerifyTokenService(services.client_aware, services.cache, services.create, RevokedAfterUpdate())
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify.verify_token_and_get_user_id(services.parties.api_key, issued.token)
    assert services.cache.client.exists(key_of(issued)) == 0
    assert refused(services, issued)


@pytest.mark.parametrize("path", ["cache miss", "extension"])
def test_verifications_racing_a_revocation_never_keep_the_token(services, clock, set_row, path):
    """Two threads verify while a third revokes, many times over: afterwards the
    token is refused, its row is revoked and no cache entry is left."""
    api_key = services.parties.api_key
    for _ in range(15):
        issued = services.create.create_token(services.parties.user)
        if path == "extension":
            near = clock.seconds + 10
            set_row(issued.id, expires_at=near)
            services.cache.client.set(key_of(issued), json.dumps({"is_revoked": False, "expires_at": near}))
        start, revoked, errors = threading.Barrier(3), threading.Event(), []

        def verifier():
            start.wait()
            rounds_after = 0
            while rounds_after < 3:
                if revoked.is_set():
                    rounds_after += 1
                if path == "cache miss" and not revoked.is_set():
                    services.cache.delete(key_of(issued))
                try:
                    services.verify.verify_token_and_get_user_id(api_key, issued.token)
                except UnauthorizedException:
                    pass
                except Exception as error:  # noqa: BLE001 - reported below
                    errors.append(error)
                    return

        def revoker():
            start.wait()
            services.revoke.revoke_token(api_key, issued.token)
            revoked.set()

        threads = [threading.Thread(target=verifier), threading.Thread(target=verifier), threading.Thread(target=revoker)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        assert services.cache.client.exists(key_of(issued)) == 0
        assert refused(services, issued)
