"""VerifyTokenService: signature and claims, state from the cache or the table, the
sliding expiry, and a verification racing a revocation."""

import base64
import hmac
import inspect
import json
import pathlib
import random
import re
import string
import uuid

import pytest
from joserfc import jwt
from joserfc.errors import BadSignatureError, ExpiredTokenError, InvalidTokenError, UnsupportedAlgorithmError
from joserfc.jwk import OctKey

from vexa_core import _testing
from vexa_core.authentication.token.service import VerifyTokenService
from tests.test_standard_library_state import constructed, made_as_the_standard_type_makes_it
from vexa_core.exception import InvalidClientException, UnauthorizedException

SECRET_KEY = "token-tests-signing-key-0123456789abcdef"
LIFETIME = 43200 * 60
HALF = LIFETIME // 2


@pytest.fixture
def issued(services, clock):
    return services.create.create_token(services.parties.user)


@pytest.fixture
def key(issued):
    return f"token::{issued.client_id}::{issued.user_id}::{issued.id}"


@pytest.fixture
def cached(services, key):
    """Reads (None when absent) or writes the token's cached state."""

    class Cached:
        def __call__(self):
            value = services.cache.client.get(key)
            return None if value is None else json.loads(value)

        def write(self, ttl=600, **state):
            services.cache.client.set(key, json.dumps(state), ex=ttl)

        def delete(self):
            services.cache.client.delete(key)

        @property
        def ttl(self):
            return services.cache.client.ttl(key)

    return Cached()


def verify(services, token, api_key=None):
    return services.verify.verify_token_and_get_user_id(api_key or services.parties.api_key, token)


def signed(claims, secret=SECRET_KEY, algorithm="HS256"):
    return jwt.encode({"alg": algorithm}, claims, OctKey.import_key(secret), algorithms=[algorithm])


def test_class():
    assert list(inspect.signature(VerifyTokenService).parameters) == [
        "client_aware_service", "cache_service", "create_token_service", "token_repository"]


def test_more_than_half_left_writes_nothing(services, issued, clock, recorder, cached, row):
    cache, repository = recorder(services.cache), recorder(services.repository)
    service = VerifyTokenService(services.client_aware, cache, services.create, repository)
    clock.move(HALF - 1)  # HALF + 1 seconds left
    user_id = service.verify_token_and_get_user_id(services.parties.api_key, issued.token)
    assert user_id == issued.user_id and isinstance(user_id, uuid.UUID)
    assert cache.calls == ["get"] and repository.calls == []
    assert cached()["expires_at"] == row(issued.id).expires_at == int(issued.expires_at.timestamp())


def test_exactly_half_left_is_not_extended(services, issued, clock, recorder):
    repository = recorder(services.repository)
    service = VerifyTokenService(services.client_aware, services.cache, services.create, repository)
    clock.move(HALF)
    service.verify_token_and_get_user_id(services.parties.api_key, issued.token)
    assert repository.calls == []


def test_less_than_half_left_extends_row_and_cache(services, issued, clock, cached, row):
    clock.move(HALF + 1)
    assert verify(services, issued.token) == issued.user_id
    assert row(issued.id).expires_at == cached()["expires_at"] == clock.seconds + LIFETIME
    assert cached() == {"is_revoked": False, "expires_at": clock.seconds + LIFETIME}
    assert LIFETIME - 60 <= cached.ttl <= LIFETIME  # counting down since it was set


def test_expiring_this_second_is_accepted_and_extended(services, issued, clock, cached, row):
    cached.write(is_revoked=False, expires_at=clock.seconds)
    assert verify(services, issued.token) == issued.user_id
    assert row(issued.id).expires_at == clock.seconds + LIFETIME


def test_expired(services, issued, clock, cached, recorder):
    cached.write(is_revoked=False, expires_at=clock.seconds - 1)
    with pytest.raises(ExpiredTokenError):
        verify(services, issued.token)


@pytest.mark.parametrize("case", ["cached revoked", "row revoked", "row missing", "row without expiry"])
def test_not_found(services, issued, cached, set_row, engine, case):
    if case == "cached revoked":
        cached.write(is_revoked=True, expires_at=cached()["expires_at"])
    else:
        cached.delete()
        if case == "row revoked":
            set_row(issued.id, is_revoked=True)
        elif case == "row without expiry":
            set_row(issued.id, expires_at=None)
        else:
            import sqlalchemy as sa

            with engine.begin() as connection:
                connection.execute(sa.text("DELETE FROM tokens WHERE id = :id"), {"id": issued.id})
    with pytest.raises(UnauthorizedException) as raised:
        verify(services, issued.token)
    assert (str(raised.value), raised.value.status_code) == ("Token not found.", 401)
    if case != "cached revoked":
        assert cached() is None


def test_another_clients_key(services, issued):
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify(services, issued.token, services.parties.other_api_key)


def test_the_user_id_is_made_by_the_standard_constructor(services, issued):
    with constructed() as made:
        user_id = verify(services, issued.token)
    assert user_id == issued.user_id
    made_as_the_standard_type_makes_it(user_id, made)


def test_a_bad_client_key_fails_first(services):
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        verify(services, "not a token", services.parties.api_key[:-1] + "x")


@pytest.mark.parametrize("claims", [{"jti": str(uuid.uuid4())}, {"sub": str(uuid.uuid4())}, {"sub": "", "jti": "x"}])
def test_missing_claims(services, claims, recorder):
    cache, repository = recorder(services.cache), recorder(services.repository)
    service = VerifyTokenService(services.client_aware, cache, services.create, repository)
    with pytest.raises(InvalidTokenError):
        service.verify_token_and_get_user_id(services.parties.api_key, signed(claims))
    assert cache.calls == repository.calls == []


@pytest.mark.parametrize("token, error", [
    (lambda i: signed({"sub": str(i.user_id), "jti": str(i.id)}, secret="another-key-0123456789abcdefghij"),
     BadSignatureError),
    (lambda i: signed({"sub": str(i.user_id), "jti": str(i.id)}, algorithm="HS512"), UnsupportedAlgorithmError),
    (lambda i: i.token.rsplit(".", 1)[0] + ".", BadSignatureError),
])
def test_only_tokens_signed_with_the_configured_key_and_algorithm(services, issued, recorder, token, error):
    cache = recorder(services.cache)
    service = VerifyTokenService(services.client_aware, cache, services.create, services.repository)
    with pytest.raises(error):
        service.verify_token_and_get_user_id(services.parties.api_key, token(issued))
    assert cache.calls == []


def test_an_unsigned_token_is_refused(services, issued):
    header = jwt.encode({"alg": "HS256"}, {}, OctKey.import_key(SECRET_KEY)).split(".")[0]
    import base64

    unsigned_header = base64.urlsafe_b64encode(b'{"alg":"none"}').decode().rstrip("=")
    body = issued.token.split(".")[1]
    assert header != unsigned_header
    with pytest.raises(UnsupportedAlgorithmError):
        verify(services, f"{unsigned_header}.{body}.")


def test_cache_miss_falls_back_to_the_row_and_caches_again(services, issued, clock, cached, row):
    cached.delete()
    clock.move(100)
    assert verify(services, issued.token) == issued.user_id
    expires_at = row(issued.id).expires_at
    assert cached() == {"is_revoked": False, "expires_at": expires_at}
    assert expires_at - clock.seconds - 60 <= cached.ttl <= expires_at - clock.seconds  # counting down since it was set


def test_cache_miss_with_an_expired_row(services, issued, clock, cached):
    cached.delete()
    clock.move(LIFETIME + 1)
    with pytest.raises(ExpiredTokenError):
        verify(services, issued.token)
    assert cached() is None


def test_cache_miss_in_the_last_second_caches_for_one(services, issued, clock, cached, set_row):
    """Redis refuses a time to live of zero; the token, still valid, is then extended."""
    ttls = []

    class Cache:
        def __getattr__(self, name):
            return getattr(services.cache, name)

        def compare_and_set(self, key, expected, value, ttl=None):
            ttls.append(ttl)
            return services.cache.compare_and_set(key, expected, value, ttl=ttl)

    cached.delete()
    set_row(issued.id, expires_at=clock.seconds)
    service = VerifyTokenService(services.client_aware, Cache(), services.create, services.repository)
    assert service.verify_token_and_get_user_id(services.parties.api_key, issued.token) == issued.user_id
    assert ttls == [1, 4, LIFETIME]  # the extension: a few seconds, then the lifetime once the row is read again


@pytest.mark.parametrize("stored", [{}, {"expires_at": None}, {"expires_at": 0}])
def test_a_state_without_expiry_falls_back_to_the_exp_claim(services, issued, clock, cached, stored):
    cached.write(is_revoked=False, **stored)
    claims = {"sub": str(issued.user_id), "jti": str(issued.id)}
    with pytest.raises(InvalidTokenError):
        verify(services, signed(claims))
    assert verify(services, signed({**claims, "exp": clock.seconds + LIFETIME})) == issued.user_id
    with pytest.raises(ExpiredTokenError):
        verify(services, signed({**claims, "exp": clock.seconds - 1}))


def test_a_cached_value_without_is_revoked(services, issued, cached):
    cached.write(expires_at=1)
    with pytest.raises(KeyError):
        verify(services, issued.token)


def test_an_extension_after_a_revocation_changes_nothing(services, issued, clock, cached, row, set_row):
    """The verification read the state before the row was revoked."""
    clock.move(HALF + 1)
    set_row(issued.id, is_revoked=True)
    assert verify(services, issued.token) == issued.user_id  # it read the state before the revocation
    assert row(issued.id).expires_at == int(issued.expires_at.timestamp())
    assert cached()["expires_at"] == int(issued.expires_at.timestamp())  # the old entry, not re-written


DIGESTS = {"HS256": "sha256", "HS384": "sha384", "HS512": "sha512"}


class Text(str):
    """A token that is not an exact `str`: verification hands it to joserfc whole."""


def outcome(call):
    try:
        return "returned", call()
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)


def variants(token, secret, algorithm):
    """The token, and texts near it: each segment changed, cut, lengthened or given
    characters from outside the alphabet; payloads that are no JSON object, signed
    right; another header for the same algorithm; a signature whose unused bits
    differ."""
    header, payload, signature = token.split(".")
    digest = DIGESTS[algorithm]

    def segment(data):
        return base64.urlsafe_b64encode(data).decode().rstrip("=")

    def signed_segments(head, body):
        return f"{head}.{body}.{segment(hmac.digest(secret.encode(), f'{head}.{body}'.encode(), digest))}"

    claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    texts = [token, token + ".", token + "\n", " " + token, token + "=", f"{header}..{signature}", f"{header}.{payload}.",
             f"{header}.{payload}", token.replace(".", "..", 1), signature, token + "A", token[:-1],
             token[:-1] + chr(ord(token[-1]) ^ 1), token[:-1] + ("=" if token[-1] != "=" else "A"),
             signed_segments(segment(json.dumps({"alg": algorithm}).encode()), payload),
             signed_segments(segment(json.dumps({"typ": "JWT", "alg": algorithm}).encode()), payload),
             signed_segments(header, segment(json.dumps(claims, indent=1).encode()))]
    for body in (b"[1]", b"1", b'"x"', b"{", b"", b"\xff\xfe", b'{"a": NaN}', b"[" * 100_000 + b"]" * 100_000,
                 json.dumps(claims).encode() + b" "):
        texts.append(signed_segments(header, segment(body)))
    for body in ("+" + payload[1:], payload[:-1] + "/", payload.replace("-", "+").replace("_", "/")):
        texts.append(signed_segments(header, body))
    rng = random.Random(1729)
    odd = string.ascii_letters + string.digits + "-_+/=. \n\té\x00"
    for _ in range(120):
        at = rng.randrange(len(token))
        change = rng.choice(("replace", "insert", "delete"))
        new = rng.choice(odd)
        texts.append(token[:at] + (new if change != "delete" else "") + token[at + (change != "insert"):])
    return texts


def checked_by(call):
    """The outcome of a verification, and the way its token was checked: "native",
    or "joserfc" (`jwt.decode`), as the test build counts them."""
    before = _testing.token_checks()
    result = outcome(call)
    native, joserfc = (after - was for after, was in zip(_testing.token_checks(), before))
    assert (native, joserfc) in ((1, 0), (0, 1))
    return result, "native" if native else "joserfc"


def canonical(segment):
    """The bytes of an unpadded URL-safe base64 segment in its one canonical
    spelling; None for any other text."""
    if not re.fullmatch(r"[A-Za-z0-9_-]*", segment) or len(segment) % 4 == 1:
        return None
    data = base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))
    return data if base64.urlsafe_b64encode(data).decode().rstrip("=") == segment else None


def expected_path(text, header, secret, algorithm):
    """The way a token is checked: natively when it is in the form the library
    signs (an ASCII `str` of three segments, at most 8192 characters, its header the
    one `jwt.encode` writes, the others canonical base64, the signature of the
    digest's length) and its signature is wrong or its payload a JSON object;
    everything else by `jwt.decode`."""
    if type(text) is not str or not text.isascii() or len(text) > 8192 or text.count(".") != 2:
        return "joserfc"
    head, payload, signature = text.split(".")
    body, mac = canonical(payload), canonical(signature)
    digest = hmac.digest(secret.encode(), f"{head}.{payload}".encode(), DIGESTS[algorithm])
    if head != header or body is None or mac is None or len(mac) != len(digest):
        return "joserfc"
    if mac != digest:
        return "native"  # BadSignatureError, raised natively
    try:
        return "native" if type(json.loads(body)) is dict else "joserfc"
    except Exception:  # noqa: BLE001 - not JSON: joserfc raises its own error
        return "joserfc"


@pytest.mark.parametrize("algorithm", ["HS256", "HS384", "HS512"])
def test_a_token_is_verified_as_joserfc_verifies_it(services, settings, monkeypatch, algorithm):
    """Whichever way a token is checked, natively or by joserfc's decoder, the
    outcome is the same: joserfc's error, or what verification makes of the claims.
    Each text takes the way its form calls for."""
    monkeypatch.setattr(settings, "auth_algorithm", algorithm)
    issued = services.create.create_token(services.parties.user)
    key = OctKey.import_key(SECRET_KEY)
    header = issued.token.split(".")[0]
    texts = variants(issued.token, SECRET_KEY, algorithm)
    texts += [issued.token.encode(), signed({"sub": str(issued.user_id), "jti": str(issued.id)}, algorithm=algorithm)]
    for text in texts:
        expected = outcome(lambda: jwt.decode(text, key, [algorithm]))
        here, path = checked_by(lambda: verify(services, text))
        assert path == expected_path(text, header, SECRET_KEY, algorithm), text
        other = Text(text) if isinstance(text, str) else text
        assert checked_by(lambda: verify(services, other)) == (here, "joserfc"), text
        if expected[0] != "returned":
            assert here == expected, text
    assert checked_by(lambda: verify(services, issued.token)) == (("returned", issued.user_id), "native")


# Verification with collaborators that accept every token they are shown, in a
# process whose joserfc reports the release that `change` makes it report, set
# before the library reads it: for each text, the way it was checked, the way its
# form calls for, and whether the outcome is joserfc's.
RELEASE_CHECK = """
    import json, sys, uuid
    import joserfc
    {change}
    sys.path.insert(0, {root!r})
    from joserfc import jwt
    from joserfc.jwk import OctKey
    from tests.authentication.token.service.test_verify_token_service import (
        SECRET_KEY, checked_by, expected_path, outcome, signed, variants)
    from vexa_core.authentication.config import AuthenticationDbSettings
    from vexa_core.authentication.token.service import VerifyTokenService

    class Clients:
        def get_client_id_by_api_key(self, api_key):
            return uuid.uuid4()

    class Cache:
        def get(self, key):
            return json.dumps({{"is_revoked": False, "expires_at": 2**31 - 1}})

    class Lifetime:
        def get_token_expiration(self):
            return None, 3600

    AuthenticationDbSettings(database_authentication_url="postgresql://unused", auth_secret_key=SECRET_KEY,
                             auth_algorithm="HS256")
    service = VerifyTokenService(Clients(), Cache(), Lifetime(), None)
    user = uuid.uuid4()
    token = signed({{"sub": str(user), "jti": str(uuid.uuid4())}})
    key = OctKey.import_key(SECRET_KEY)
    for text in variants(token, SECRET_KEY, "HS256") + [token.encode()]:
        here, path = checked_by(lambda: service.verify_token_and_get_user_id("key", text))
        expected = outcome(lambda: jwt.decode(text, key, ["HS256"]))
        # joserfc's error, as in the differential test; the token itself, accepted
        same = here == expected if expected[0] != "returned" else text != token or here == ("returned", user)
        print(json.dumps([path, expected_path(text, token.split(".")[0], SECRET_KEY, "HS256"), same]))
"""


@pytest.mark.parametrize(
    "change, native",
    [("pass", True), ("joserfc.__version__ = '1.9.0'", False), ("joserfc.__version__ = '2.0.0'", False),
     ("joserfc.__version__ = '1.8.0.post1'", False), ("del joserfc.__version__", False)],
    ids=["as installed", "a later release", "another major release", "a post release", "no version"],
)
def test_only_a_compared_joserfc_release_has_tokens_checked_natively(run_python, change, native):
    """On a joserfc release the native check has not been compared against, every
    token goes to `jwt.decode`, and each outcome is joserfc's as before."""
    root = str(pathlib.Path(__file__).resolve().parents[4])
    out = run_python(RELEASE_CHECK.format(change=change, root=root)).stdout
    cases = [json.loads(line) for line in out.splitlines()]
    assert len(cases) > 100 and all(same for _, _, same in cases)
    paths = [path for path, _, _ in cases]
    if native:
        assert paths == [form for _, form, _ in cases] and "native" in paths
    else:
        assert set(paths) == {"joserfc"}


def test_a_changed_secret_verifies_with_the_new_key(services, settings, monkeypatch):
    issued = services.create.create_token(services.parties.user)
    assert verify(services, issued.token) == issued.user_id
    monkeypatch.setattr(settings, "auth_secret_key", "another-signing-key-0123456789abcdefghij")
    with pytest.raises(BadSignatureError):
        verify(services, issued.token)
    reissued = services.create.create_token(services.parties.user)
    assert verify(services, reissued.token) == reissued.user_id


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("step", ["the key's verifying bytes", "the probe token of the header"])
def test_an_interrupt_in_the_native_checks_fallbacks_reaches_the_caller(services, settings, monkeypatch, interrupt,
                                                                        step):
    """The native check falls back to joserfc's decoder when a step of its own
    fails; an interrupt raised there (here by a key's method) is not such a
    failure: it reaches the caller, and nothing half-made is kept."""
    issued = services.create.create_token(services.parties.user)
    assert verify(services, issued.token) == issued.user_id  # the key, and the header of HS256, known
    claims = jwt.decode(issued.token, OctKey.import_key(SECRET_KEY), ["HS256"]).claims
    if step == "the key's verifying bytes":  # a new secret: its key is imported, and its bytes read
        secret = f"another-signing-key-{uuid.uuid4().hex}"
        monkeypatch.setattr(settings, "auth_secret_key", secret)
        token = signed(claims, secret=secret)
    else:  # another algorithm: a probe token is signed for its header
        monkeypatch.setattr(settings, "auth_algorithm", "HS384")
        token = signed(claims, algorithm="HS384")
    original, armed = OctKey.get_op_key, [interrupt("hostile")]

    def get_op_key(self, operation):
        if armed:
            raise armed.pop()
        return original(self, operation)

    monkeypatch.setattr(OctKey, "get_op_key", get_op_key)
    with pytest.raises(interrupt, match="hostile"):
        verify(services, token)
    assert not armed and verify(services, token) == issued.user_id
