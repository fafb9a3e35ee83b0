"""The start-up call: schema, services, slots; and the road through the slots."""

import base64
import contextlib
import inspect
import json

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
        assert connection.execute(sa.text("SELECT version FROM vexa_auth_database_versions")).scalar() == 6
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


@pytest.mark.parametrize("algorithm, variables, message", UNUSABLE.values(), ids=UNUSABLE)
def test_unusable_settings_are_refused_before_the_database(auth_settings, encryption, saved_slots, env, monkeypatch,
                                                           engine, slot_names, algorithm, variables, message):
    settings, cache_settings = auth_settings
    monkeypatch.setattr(settings, "auth_algorithm", algorithm)
    env(**variables)
    for name in slot_names:
        setattr(slots, name, object())
    slots._initialized = "as it was"
    before = {name: getattr(slots, name) for name in [*slot_names, "_initialized"]}
    adapter = (DatabaseAdapter.engine, DatabaseAdapter.db)
    with database_traffic_recorded() as traffic, pytest.raises(ValueError) as raised:
        init_auth_services(settings, cache_settings)
    assert str(raised.value) == message
    assert traffic == []
    assert {name: getattr(slots, name) for name in before} == before
    assert (DatabaseAdapter.engine, DatabaseAdapter.db) == adapter
    assert sa.inspect(engine).get_table_names() == []  # not even the version table
    if "AUTH_ALGORITHM" in message:  # from joserfc's own refusal
        assert type(raised.value.__cause__).__module__ == "joserfc.errors"
    assert EncryptionManager._instance is None or not EncryptionManager._instance._initialized


def test_the_variables_are_not_needed_once_the_key_is_derived(auth_settings, encryption, saved_slots, env):
    EncryptionManager()
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=None, VEXA_AUTH_ENCRYPTION_SALT="not base32")
    with database_traffic_recorded() as traffic:
        init_auth_services(*auth_settings)
    assert slots._initialized is True
    # What the recorder sees of a start-up that goes ahead.
    assert "connect" in traffic and any("vexa_auth_database_versions" in statement for statement in traffic)


@pytest.mark.parametrize("algorithm", ["HS384", "HS512"])
def test_another_hmac_algorithm_signs_the_whole_road(auth_settings, encryption, saved_slots, monkeypatch,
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


def test_the_whole_road_through_the_slots(auth):
    client = slots.create_client_service.create_client("road")
    user = slots.create_user_service.create_user(client.api_key, "ada")
    token = slots.authenticate_user_service.authenticate_user(client.api_key, "ada", user.secret)
    assert token.token_type == "Bearer"
    assert slots.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token) == user.id
    assert slots.revoke_token_service.revoke_token(client.api_key, token.token) is True
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        slots.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
