"""AuthenticationDbSettings: process-wide settings of the authentication layer."""

import os

import pytest

import vexa_core.authentication as authentication
from vexa_core.authentication.config import AuthenticationDbSettings
from vexa_core.authentication.security import Argon2PasswordHashService

VARIABLES = ("DATABASE_AUTHENTICATION_URL", "AUTH_SECRET_KEY", "AUTH_ALGORITHM", "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES")
URL = "postgresql://127.0.0.1/x"


@pytest.fixture(autouse=True)
def fresh(monkeypatch, env):
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    env(**dict.fromkeys(VARIABLES))


def values(settings):
    return (settings.database_authentication_url, settings.auth_secret_key, settings.auth_algorithm,
            settings.auth_access_token_expire_minutes)


def test_arguments_and_defaults():
    settings = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key="k")
    assert values(settings) == (URL, "k", "HS256", 43200)
    assert isinstance(settings.password_hash_service, Argon2PasswordHashService)
    assert authentication.AuthenticationDbSettings is AuthenticationDbSettings


def test_environment(env):
    env(DATABASE_AUTHENTICATION_URL=URL, AUTH_SECRET_KEY="env-key", AUTH_ALGORITHM="HS512",
        AUTH_ACCESS_TOKEN_EXPIRE_MINUTES=" 15 ")
    assert values(AuthenticationDbSettings()) == (URL, "env-key", "HS512", 15)


@pytest.mark.parametrize(
    "argument, variable, expected",
    [(None, None, 43200), (0, "0", 43200), (0, "30", 30), (60, "30", 60), (-5, None, -5), (None, "-7", -7), ("9", None, "9")],
)
def test_lifetime(env, argument, variable, expected):
    env(AUTH_ACCESS_TOKEN_EXPIRE_MINUTES=variable)
    settings = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key="k",
                                        auth_access_token_expire_minutes=argument)
    assert settings.auth_access_token_expire_minutes == expected


@pytest.mark.parametrize("variable", ["", "abc"])
def test_an_unconvertible_lifetime_fails_even_with_an_argument(env, variable):
    env(AUTH_ACCESS_TOKEN_EXPIRE_MINUTES=variable)
    with pytest.raises(ValueError, match="invalid literal for int"):
        AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key="k", auth_algorithm="HS256",
                                 auth_access_token_expire_minutes=60)


def test_empty_values_count_as_missing(env):
    env(AUTH_ALGORITHM="", DATABASE_AUTHENTICATION_URL="")
    assert AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key="k").auth_algorithm == "HS256"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "database_authentication_url must be provided either through initialization or "
             "DATABASE_AUTHENTICATION_URL environment variable"),
        ({"database_authentication_url": URL}, "auth_secret_key must be provided either through initialization or "
                                               "AUTH_SECRET_KEY environment variable"),
        ({"database_authentication_url": "", "auth_secret_key": "k"}, "database_authentication_url must be provided"),
    ],
)
def test_required_values(kwargs, message):
    with pytest.raises(ValueError, match=message):
        AuthenticationDbSettings(**kwargs)


def test_the_first_successful_construction_fixes_the_values(env):
    with pytest.raises(ValueError, match="auth_secret_key"):
        AuthenticationDbSettings(database_authentication_url="first")
    assert AuthenticationDbSettings._instance.database_authentication_url == "first"
    settings = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key="k1")
    other = AuthenticationDbSettings(database_authentication_url="postgresql://other", auth_secret_key="k2")
    env(**dict.fromkeys(VARIABLES))
    assert other is settings is AuthenticationDbSettings() and values(settings)[:2] == (URL, "k1")
    with pytest.raises(TypeError):
        AuthenticationDbSettings(unknown=1)
    with pytest.raises(TypeError):
        AuthenticationDbSettings(URL)


def test_class_defaults():
    assert AuthenticationDbSettings.auth_algorithm == "HS256"
    assert AuthenticationDbSettings.auth_access_token_expire_minutes == 43200
    assert list(AuthenticationDbSettings.__annotations__) == [
        "database_authentication_url", "auth_secret_key", "auth_algorithm", "auth_access_token_expire_minutes",
        "password_hash_service",
    ]


def test_the_package_loads_the_whole_layer(run_python):
    out = run_python(
        """
        import sys, vexa_core.authentication as authentication
        print(authentication.__doc__, authentication.__all__)
        print(*(name in sys.modules for name in ["vexa_core.cache", "redis", "vexa_core.authentication.security",
                                                 "vexa_core.authentication.provider", "vexa_core.exception"]))
        """
    ).stdout.splitlines()
    assert out == ["Authentication modules. ['init_auth_services', 'AuthenticationDbSettings']", "True True True True True"]


# Values from the environment that the settings keep as they are (a byte that is
# not UTF-8 as Python decodes it, a lone surrogate) and that the start-up then
# refuses, naming the variable, before it reads the cache settings or reaches a
# database: (variable, its value, the setting's value, the error's text, the type
# of its cause or None).
REFUSED_AT_START_UP = {
    "algorithm with a byte that is not UTF-8": (
        "AUTH_ALGORITHM", "HS\udcff", "HS\udcff", "AUTH_ALGORITHM 'HS\\udcff' cannot sign tokens with the HMAC key of "
        "AUTH_SECRET_KEY: unsupported_algorithm: Algorithm of 'HS\udcff' is not supported", "UnsupportedAlgorithmError"),
    "negative lifetime": (
        "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", "-7", -7,
        "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES must be a positive whole number of minutes, not -7", None),
    "lifetime beyond any date": (
        "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", "100_000_000_000", 10**11,
        "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES 100000000000 is too long: a token issued now would expire after "
        "2038-01-19 03:14:07 UTC, the last expiry the tokens table can hold", "OverflowError"),
    "SQLite": (
        "DATABASE_AUTHENTICATION_URL", "sqlite://", "sqlite://",
        "DATABASE_AUTHENTICATION_URL must name a PostgreSQL database, not 'sqlite'", None),
    "URL with a byte that is not UTF-8": (
        "DATABASE_AUTHENTICATION_URL", "postgresql://postgres:pass\udcff@127.0.0.1/x",
        "postgresql://postgres:pass\udcff@127.0.0.1/x",
        "DATABASE_AUTHENTICATION_URL is not a valid database URL (UnicodeEncodeError)", "UnicodeEncodeError"),
}


@pytest.mark.parametrize("variable, value, kept, message, cause", REFUSED_AT_START_UP.values(), ids=REFUSED_AT_START_UP)
def test_values_that_the_start_up_refuses(env, encryption, monkeypatch, variable, value, kept, message, cause):
    from vexa_core.authentication.database import DatabaseAdapter

    for name in ["engine", "db"]:  # as they were, whatever a start-up that went ahead made of them
        monkeypatch.setattr(DatabaseAdapter, name, getattr(DatabaseAdapter, name))
    env(**{"DATABASE_AUTHENTICATION_URL": URL, "AUTH_SECRET_KEY": "a signing key of the tests", variable: value})
    if "\udcff" in value:  # in the environment as the byte 0xff
        assert b"\xff" in os.environb[variable.encode()]
    settings = AuthenticationDbSettings()
    assert getattr(settings, variable.lower()) == kept
    with pytest.raises(ValueError) as raised:
        authentication.init_auth_services(settings, None)
    assert type(raised.value) is ValueError and str(raised.value) == message
    assert (cause is None and raised.value.__cause__ is None) or type(raised.value.__cause__).__name__ == cause
