"""CacheSettings: process-wide Redis settings."""

import pytest

from vexa_core.cache.config import CacheSettings

VARIABLES = ("REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_PASSWORD", "REDIS_TLS_ENABLED")


@pytest.fixture(autouse=True)
def fresh(monkeypatch, env):
    """No settings object and no Redis variables; both restored afterwards."""
    monkeypatch.setattr(CacheSettings, "_instance", None)
    env(**dict.fromkeys(VARIABLES))


def fields(settings):
    return tuple(getattr(settings, n) for n in ("redis_host", "redis_port", "redis_db", "redis_password", "redis_tls_enabled"))


def test_arguments():
    settings = CacheSettings(redis_host="h", redis_port="6380", redis_db=3, redis_password="pw", redis_tls_enabled=0)
    assert fields(settings) == ("h", "6380", 3, "pw", 0)


def test_environment(env):
    env(REDIS_HOST="env-host", REDIS_PORT=" 6380 ", REDIS_DB="2", REDIS_PASSWORD="")
    assert fields(CacheSettings()) == ("env-host", 6380, 2, "", False)


def test_arguments_fall_back_when_falsy(env):
    env(REDIS_HOST="env-host", REDIS_PORT="7000")
    assert fields(CacheSettings(redis_host="", redis_port=0, redis_db=0)) == ("env-host", 7000, 0, None, False)


@pytest.mark.parametrize(
    "variables, message",
    [
        ({}, "redis_host must be provided via param or REDIS_HOST env var"),
        ({"REDIS_PORT": "6379"}, "redis_host must be provided via param or REDIS_HOST env var"),
        ({"REDIS_HOST": "h"}, "redis_port must be provided via param or REDIS_PORT env var"),
        ({"REDIS_HOST": "h", "REDIS_PORT": "0"}, "redis_port must be provided via param or REDIS_PORT env var"),
        ({"REDIS_HOST": "h", "REDIS_PORT": ""}, "redis_port must be provided via param or REDIS_PORT env var"),
        ({"REDIS_PORT": "x"}, "invalid literal for int"),
        ({"REDIS_HOST": "h", "REDIS_PORT": "1", "REDIS_DB": "x"}, "invalid literal for int"),
    ],
)
def test_errors(env, variables, message):
    env(**variables)
    with pytest.raises(ValueError, match=message):
        CacheSettings()


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False), ("", False), ("false", False), (" FALSE ", False), ("0", False), ("No", False), ("off", False),
        ("true", True), ("1", True), ("yes", True), ("anything", True),
    ],
)
def test_tls_from_the_environment(env, value, expected):
    env(REDIS_HOST="h", REDIS_PORT="1", REDIS_TLS_ENABLED=value)
    assert CacheSettings().redis_tls_enabled is expected


def test_an_explicit_tls_switch_wins(env):
    env(REDIS_HOST="h", REDIS_PORT="1", REDIS_TLS_ENABLED="true")
    assert CacheSettings(redis_tls_enabled=False).redis_tls_enabled is False


def test_the_first_successful_construction_fixes_the_values(env):
    with pytest.raises(ValueError):
        CacheSettings(redis_host="first")
    failed = CacheSettings._instance
    assert failed.redis_host == "first"  # assigned before the failure, kept
    settings = CacheSettings(redis_host="h", redis_port=1)
    assert settings is failed and fields(settings)[:2] == ("h", 1)
    env(REDIS_HOST="other", REDIS_PORT="2")
    assert CacheSettings(redis_host="x", redis_port=9) is settings and fields(settings)[:2] == ("h", 1)
    with pytest.raises(TypeError):
        CacheSettings(unknown=1)
    with pytest.raises(TypeError):
        CacheSettings("h")


def test_class_defaults():
    assert (CacheSettings.redis_db, CacheSettings.redis_password, CacheSettings.redis_tls_enabled) == (0, None, False)
    assert CacheSettings._CacheSettings__initialized is False
