"""The start-up call: schema, services, slots; and the whole authentication flow
through the slots."""

import base64
import contextlib
import inspect
import json
import time

import pytest
import sqlalchemy as sa

import vexa_core.authentication
from vexa_core.authentication import AuthenticationDbSettings, init_auth_services
from vexa_core.authentication import service as slots
from vexa_core.authentication.database import DatabaseAdapter
from vexa_core.authentication.client.service import ClientAwareService, CreateClientService, VerifyClientService
from vexa_core.authentication.plugin.service.third_party_integration_service import ThirdPartyIntegrationService
from vexa_core.authentication.security import EncryptionManager
from vexa_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
from vexa_core.authentication.user.service import AuthenticateUserService, CreateUserService, GetUserService
from vexa_core.cache.redis import RedisCacheService
from vexa_core.exception import UnauthorizedException
from joserfc.errors import UnsupportedAlgorithmError


CLASSES = {
    "create_client_service": CreateClientService,
    "client_aware_service": ClientAwareService,
    "verify_client_service": VerifyClientService,
    "create_user_service": CreateUserService,
    "get_user_service": GetUserService,
    "authenticate_user_service": AuthenticateUserService,
    "create_token_service": CreateTokenService,
    "verify_token_service": VerifyTokenService,
    "revoke_token_service": RevokeTokenService,
    "third_party_integration_service": ThirdPartyIntegrationService,
}


def test_the_package_and_the_function_read_as_python():
    signature = inspect.signature(init_auth_services)
    assert [str(p) for p in signature.parameters.values()] == [
        "settings: vexa_core.authentication.config.AuthenticationDbSettings",
        "cache_settings: vexa_core.cache.config.CacheSettings",
    ]
    assert signature.return_annotation is inspect.Signature.empty
    assert init_auth_services.__doc__.startswith("Initialize authentication services using the provided settings.")
    assert inspect.getmodule(init_auth_services).__doc__.startswith("Authentication Provider.")


def test_start_up_on_a_fresh_database(auth, engine):
    with engine.connect() as connection:
        assert connection.execute(sa.text("SELECT version FROM vexa_auth_database_versions")).scalar() == 7
    assert slots._initialized is True
    for name, cls in CLASSES.items():
        assert type(getattr(slots, name)) is cls, name
    aware = slots.client_aware_service
    for name in ["verify_token_service", "revoke_token_service", "get_user_service", "create_user_service"]:
        assert getattr(slots, name).client_aware_service is aware
    assert slots.authenticate_user_service.user_service is slots.get_user_service
    assert slots.authenticate_user_service.create_token_service is slots.create_token_service
    assert slots.verify_token_service.create_token_service is slots.create_token_service
    cache = slots.create_token_service.cache_service
    assert type(cache) is RedisCacheService
    assert slots.verify_token_service.cache_service is cache and slots.revoke_token_service.cache_service is cache
    store_db = slots.create_client_service.client_repository.db
    for repository in [
        slots.get_user_service.user_repository,
        slots.third_party_integration_service.third_party_integration_repository,
        slots.create_token_service.token_repository,
        aware.client_repository,
    ]:
        assert repository.db is store_db
    assert slots.verify_client_service is not aware.verify_client_service


def test_a_second_start_up_replaces_every_slot(auth, auth_settings, slot_names):
    first = {name: getattr(slots, name) for name in slot_names}
    init_auth_services(*auth_settings)
    assert all(getattr(slots, name) is not first[name] for name in slot_names)
    assert slots._initialized is True


@pytest.mark.parametrize("missing", ["VEXA_AUTH_ENCRYPTION_PASSWORD", "VEXA_AUTH_ENCRYPTION_SALT"])
def test_a_missing_encryption_variable_leaves_the_slots(auth_settings, encryption, saved_slots, env, missing, slot_names):
    before = {name: getattr(slots, name) for name in [*slot_names, "_initialized"]}
    env(**{missing: None})
    EncryptionManager._reset_singleton()
    with pytest.raises(ValueError) as raised:
        init_auth_services(*auth_settings)
    assert str(raised.value) == "VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required"
    assert {name: getattr(slots, name) for name in before} == before


# Settings the services could not use, refused before anything reaches the
# database: (signing algorithm, encryption variables changed, the error's text).
UNUSABLE = {
    "unknown algorithm": ("HS999", {}, "AUTH_ALGORITHM 'HS999' cannot sign tokens with the HMAC key of AUTH_SECRET_KEY: "
                          "unsupported_algorithm: Algorithm of 'HS999' is not supported"),
    "no signature": ("none", {}, "AUTH_ALGORITHM 'none' cannot sign tokens with the HMAC key of AUTH_SECRET_KEY: "
                     "unsupported_algorithm: Algorithm of 'none' is not allowed"),
    "an RSA algorithm": ("RS256", {}, "AUTH_ALGORITHM 'RS256' cannot sign tokens with the HMAC key of AUTH_SECRET_KEY: "
                         "invalid_key_type: Algorithm 'RS256' requires 'RSA' key"),
    "lower case": ("hs256", {}, "AUTH_ALGORITHM 'hs256' cannot sign tokens with the HMAC key of AUTH_SECRET_KEY: "
                   "unsupported_algorithm: Algorithm of 'hs256' is not supported"),
    "no password": ("HS256", {"VEXA_AUTH_ENCRYPTION_PASSWORD": None},
                    "VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required"),
    "no salt": ("HS256", {"VEXA_AUTH_ENCRYPTION_SALT": None},
                "VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required"),
    "password not base32": ("HS256", {"VEXA_AUTH_ENCRYPTION_PASSWORD": "MFRGG1=="},
                            "Invalid base32 encoding in password or salt: Non-base32 digit found"),
    "salt not base32": ("HS256", {"VEXA_AUTH_ENCRYPTION_SALT": "MFRGG"},
                        "Invalid base32 encoding in password or salt: Incorrect padding"),
}


@contextlib.contextmanager
def database_traffic_recorded():
    """Every connection that any pool of the process opens and every statement
    that any engine sends, inside the block."""
    seen = []

    def connected(dbapi_connection, record):
        seen.append("connect")

    def executed(connection, cursor, statement, parameters, context, executemany):
        seen.append(statement)

    sa.event.listen(sa.pool.Pool, "connect", connected)
    sa.event.listen(sa.engine.Engine, "before_cursor_execute", executed)
    try:
        yield seen
    finally:
        sa.event.remove(sa.engine.Engine, "before_cursor_execute", executed)
        sa.event.remove(sa.pool.Pool, "connect", connected)


def refused_before_the_database(settings, cache_settings, engine, slot_names):
    """The ValueError of a start-up that fails before anything reaches a database:
    no connection and no statement anywhere, the slots and the adapter as they
    were, and not even the version table on the test's database."""
    for name in slot_names:
        setattr(slots, name, object())
    slots._initialized = "as it was"
    before = {name: getattr(slots, name) for name in [*slot_names, "_initialized"]}
    adapter = (DatabaseAdapter.engine, DatabaseAdapter.db)
    with database_traffic_recorded() as traffic, pytest.raises(ValueError) as raised:
        init_auth_services(settings, cache_settings)
    assert traffic == []
    assert {name: getattr(slots, name) for name in before} == before
    assert (DatabaseAdapter.engine, DatabaseAdapter.db) == adapter
    assert sa.inspect(engine).get_table_names() == []  # not even the version table
    return raised.value


@pytest.mark.parametrize("algorithm, variables, message", UNUSABLE.values(), ids=UNUSABLE)
def test_unusable_settings_are_refused_before_the_database(auth_settings, encryption, saved_slots, env, monkeypatch,
                                                           engine, slot_names, algorithm, variables, message):
    settings, cache_settings = auth_settings
    monkeypatch.setattr(settings, "auth_algorithm", algorithm)
    env(**variables)
    error = refused_before_the_database(settings, cache_settings, engine, slot_names)
    assert str(error) == message
    if "AUTH_ALGORITHM" in message:  # from joserfc's own refusal
        assert type(error.__cause__).__module__ == "joserfc.errors"
    assert EncryptionManager._instance is None or not EncryptionManager._instance._initialized


# The longest token lifetime in minutes, give or take a minute (and an hour where
# the local clock moves): a token issued now expires at the last second that the
# tokens table's 32-bit `expires_at` holds, 2038-01-19 03:14:07 UTC.
LONGEST = (2**31 - 1 - int(time.time())) // 60
DAY = 24 * 60
TOO_LONG = "is too long: a token issued now would expire after 2038-01-19 03:14:07 UTC, the last expiry the tokens table can hold"
NOT_POSITIVE = "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES must be a positive whole number of minutes, not "
HMAC = "cannot sign tokens with the HMAC key of AUTH_SECRET_KEY: "

# More settings that the services could not use, each refused with a ValueError
# naming its variable, before anything reaches a database: (the setting's
# attribute, its value, or a function that makes it, the error's text, the type
# of its cause or None). The texts never show a URL's password ("hunter2").
REFUSED = {
    "algorithm with a lone surrogate": (
        "auth_algorithm", "HS\udc80", f"AUTH_ALGORITHM 'HS\\udc80' {HMAC}unsupported_algorithm: Algorithm of 'HS\udc80' "
        "is not supported", UnsupportedAlgorithmError),
    "lifetime 0": ("auth_access_token_expire_minutes", 0, NOT_POSITIVE + "0", None),
    "negative lifetime": ("auth_access_token_expire_minutes", -5, NOT_POSITIVE + "-5", None),
    "lifetime not whole": ("auth_access_token_expire_minutes", 1.5, NOT_POSITIVE + "1.5", None),
    "lifetime in text": ("auth_access_token_expire_minutes", "60", NOT_POSITIVE + "'60'", None),
    "lifetime beyond any date": (
        "auth_access_token_expire_minutes", 10**11, f"AUTH_ACCESS_TOKEN_EXPIRE_MINUTES {10**11} {TOO_LONG}",
        OverflowError),
    "text that is no URL": (
        "database_authentication_url", "hunter2", "DATABASE_AUTHENTICATION_URL is not a valid database URL "
        "(sqlalchemy.exc.ArgumentError)", sa.exc.ArgumentError),
    "a password where the port goes": (  # int() of the "port" names the password
        "database_authentication_url", "postgresql://postgres:hunter2/auth",
        "DATABASE_AUTHENTICATION_URL is not a valid database URL (ValueError)", ValueError),
    "a URL with a lone surrogate": (
        "database_authentication_url", "postgresql://postgres:hunter2\udc80@127.0.0.1/auth",
        "DATABASE_AUTHENTICATION_URL is not a valid database URL (UnicodeEncodeError)", UnicodeEncodeError),
    "unknown driver": (
        "database_authentication_url", "postgresql+nodriver://postgres:hunter2@127.0.0.1/auth",
        "DATABASE_AUTHENTICATION_URL cannot make a database engine for 'postgresql+nodriver' "
        "(sqlalchemy.exc.NoSuchModuleError)", sa.exc.NoSuchModuleError),
    "driver not installed": (
        "database_authentication_url", "postgresql+pg8000://postgres:hunter2@127.0.0.1/auth",
        "DATABASE_AUTHENTICATION_URL cannot make a database engine for 'postgresql+pg8000' (ModuleNotFoundError)",
        ModuleNotFoundError),
    "SQLite": (
        "database_authentication_url", "sqlite://", "DATABASE_AUTHENTICATION_URL must name a PostgreSQL database, "
        "not 'sqlite'", None),
    "an SQLite engine": (
        "database_authentication_url", lambda: sa.create_engine("sqlite://"),
        "The authentication database must be PostgreSQL: the engine's dialect is 'sqlite'", None),
    "an engine on a StaticPool": (
        "database_authentication_url",
        lambda: sa.create_engine("postgresql://postgres:hunter2@127.0.0.1/auth", poolclass=sa.pool.StaticPool),
        "The authentication database's engine cannot use poolclass=StaticPool, which never hands a thread a second "
        "connection: a token's reads and writes run on a connection of their own beside the host's transaction",
        None),
    "neither text nor an engine": (
        "database_authentication_url", lambda: sa.make_url("postgresql://postgres@127.0.0.1/auth"),
        "DATABASE_AUTHENTICATION_URL must be a database URL or an engine, not sqlalchemy.engine.url.URL", None),
}


@pytest.mark.parametrize("attribute, value, message, cause", REFUSED.values(), ids=REFUSED)
def test_settings_that_cannot_serve_are_refused_before_the_database(auth_settings, encryption, saved_slots,
                                                                   monkeypatch, engine, slot_names, attribute, value,
                                                                   message, cause):
    settings, cache_settings = auth_settings
    monkeypatch.setattr(settings, attribute, value() if callable(value) else value)
    error = refused_before_the_database(settings, cache_settings, engine, slot_names)
    assert type(error) is ValueError and str(error) == message
    assert "hunter2" not in str(error)
    if cause is None:
        assert error.__cause__ is None
    else:
        assert type(error.__cause__) is cause and error.__suppress_context__


def test_the_variables_are_not_needed_once_the_key_is_derived(auth_settings, encryption, saved_slots, env):
    EncryptionManager()
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=None, VEXA_AUTH_ENCRYPTION_SALT="not base32")
    with database_traffic_recorded() as traffic:
        init_auth_services(*auth_settings)
    assert slots._initialized is True
    # What the recorder sees of a start-up that goes ahead.
    assert "connect" in traffic and any("vexa_auth_database_versions" in statement for statement in traffic)


@pytest.mark.parametrize("algorithm", ["HS384", "HS512"])
def test_another_hmac_algorithm_signs_the_whole_flow(auth_settings, encryption, saved_slots, monkeypatch,
                                                     database_url, forget_token_state, algorithm):
    settings, cache_settings = auth_settings
    monkeypatch.setattr(settings, "auth_algorithm", algorithm)
    init_auth_services(settings, cache_settings)
    try:
        client = slots.create_client_service.create_client("hmac")
        user = slots.create_user_service.create_user(client.api_key, "ada")
        token = slots.authenticate_user_service.authenticate_user(client.api_key, "ada", user.secret)
        header = token.token.split(".")[0]
        assert json.loads(base64.urlsafe_b64decode(header + "=" * (-len(header) % 4)))["alg"] == algorithm
        assert slots.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token) == user.id
    finally:
        forget_token_state(database_url, slots.create_token_service.cache_service.client)


def test_a_first_failed_start_up_leaves_the_slots_empty(run_python, database_url, slot_names):
    process = run_python(
        f"""
        import os
        os.environ.pop("VEXA_AUTH_ENCRYPTION_SALT", None)
        os.environ["VEXA_AUTH_ENCRYPTION_PASSWORD"] = "MFRGG==="
        from vexa_core.authentication import AuthenticationDbSettings, init_auth_services, service
        from vexa_core.cache.config import CacheSettings
        try:
            init_auth_services(AuthenticationDbSettings(database_authentication_url={database_url!r}, auth_secret_key="k"),
                               CacheSettings(redis_host="127.0.0.1", redis_port=6379))
        except ValueError as error:
            print(error)
        print(service._initialized, {{name: getattr(service, name) for name in {slot_names!r}}} == dict.fromkeys({slot_names!r}))
        """
    )
    assert process.stdout.splitlines() == [
        "VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required",
        "False True",
    ]


def the_whole_flow():
    """A client, a user, a log-in, its token verified, revoked and refused, through
    the slots; the token's record."""
    client = slots.create_client_service.create_client("road")
    user = slots.create_user_service.create_user(client.api_key, "ada")
    token = slots.authenticate_user_service.authenticate_user(client.api_key, "ada", user.secret)
    assert token.token_type == "Bearer"
    assert slots.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token) == user.id
    assert slots.revoke_token_service.revoke_token(client.api_key, token.token) is True
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        slots.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
    return token


def test_the_whole_flow_through_the_slots(auth):
    the_whole_flow()


@pytest.mark.parametrize("driver", ["psycopg", "psycopg2"])
def test_a_host_engine_with_a_pool_of_one_connection_serves_start_up_and_every_call(auth_settings, encryption,
                                                                                    saved_slots, monkeypatch,
                                                                                    database_url, forget_token_state,
                                                                                    engine, driver):
    """The start-up never holds a connection while it waits for another, so a pool of
    one connection (that waits 2 s for it) serves it and every call after it."""
    settings, cache_settings = auth_settings
    url = sa.make_url(database_url).set(drivername=f"postgresql+{driver}")
    host_engine = sa.create_engine(url, pool_size=1, max_overflow=0, pool_timeout=2)
    monkeypatch.setattr(settings, "database_authentication_url", host_engine)
    try:
        init_auth_services(settings, cache_settings)
        assert slots.create_client_service.client_repository.db.session_factory.kw["bind"] is host_engine
        the_whole_flow()
        assert host_engine.pool.checkedout() == 0
        with engine.connect() as connection:
            assert connection.execute(sa.text("SELECT version FROM vexa_auth_database_versions")).scalar() == 7
    finally:
        forget_token_state(database_url, slots.create_token_service.cache_service.client)
        host_engine.dispose()


def test_the_longest_lifetime_is_the_last_expiry_the_tokens_table_holds(auth_settings, encryption, saved_slots,
                                                                          monkeypatch, database_url, forget_token_state,
                                                                          engine, slot_names):
    """A day beyond the longest lifetime, the start-up refuses it; a day short of it,
    a log-in stores its token's expiry."""
    settings, cache_settings = auth_settings
    monkeypatch.setattr(settings, "auth_access_token_expire_minutes", LONGEST + DAY)
    error = refused_before_the_database(settings, cache_settings, engine, slot_names)
    assert str(error) == f"AUTH_ACCESS_TOKEN_EXPIRE_MINUTES {LONGEST + DAY} {TOO_LONG}" and error.__cause__ is None
    monkeypatch.setattr(settings, "auth_access_token_expire_minutes", LONGEST - DAY)
    init_auth_services(settings, cache_settings)
    try:
        token = the_whole_flow()
        with engine.connect() as connection:
            stored = connection.execute(sa.text("SELECT expires_at FROM tokens WHERE id = :id"), {"id": token.id}).scalar()
        assert 2**31 - 1 - 2 * DAY * 60 < stored <= 2**31 - 1
    finally:
        forget_token_state(database_url, slots.create_token_service.cache_service.client)
