"""The user key helper, repository and services, the log-in and the
authentication start-up against the plain-Python stack (reference/python_stack.py: its own
repositories, key parsing, Argon2id hashing with argon2-cffi, token issuing), over
one scratch PostgreSQL database and Redis, in one run.

    python -m bench.users
"""

import itertools
import uuid
from functools import partial
from types import SimpleNamespace

import redis
import sqlalchemy as sa
from sqlalchemy.orm import scoped_session, sessionmaker

from bench.timing import Table
from reference import python_stack as python
from reference.environment import SLOTS, scratch_world
from vexa_core.authentication import init_auth_services
from vexa_core.authentication import service as slots
from vexa_core.authentication.database import initialize_authentication_db
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.user.helper.helper import UserHelper
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.exception import InvalidClientException, UnauthorizedException, UserAlreadyExistsException

SECONDS = 0.04  # per side and round, on the database-bound rows
HASH_ROUNDS = 41  # an Argon2id hash's time spreads more than a query's: more rounds for its median


class PyServiceModule:
    """The service slots as a plain-Python module would hold them."""

    _initialized = False


def py_set_services(services_dict, initialized=True):
    for name in SLOTS:
        setattr(PyServiceModule, name, services_dict[name])
    PyServiceModule._initialized = initialized


def py_init_auth_services(settings, cache_settings):
    """The start-up of the plain-Python stack: its engine and session registry, the
    schema brought up to date (the library's migrations: the schema is the
    library's), its Redis client, repositories and services, into the slots."""
    engine = sa.create_engine(settings.database_authentication_url, pool_size=10, max_overflow=10)
    data_store = SimpleNamespace(engine=engine, db=scoped_session(sessionmaker(bind=engine, autoflush=True)))
    initialize_authentication_db(data_store)
    client = redis.Redis(host=cache_settings.redis_host, port=cache_settings.redis_port, db=cache_settings.redis_db,
                         password=cache_settings.redis_password, decode_responses=True)
    stack = python.PythonStack(data_store, settings, client)
    py_set_services({name: getattr(stack, name) for name in SLOTS})


def user_view(user):
    """What two users created alike have in common."""
    return (type(user).__name__, user.is_active, user.client_id, user.secret_preview[:11], len(user.secret_preview))


def issued(token):
    return (type(token).__name__, token.token_type, token.user_id, token.client_id, token.is_revoked)


def complete(user):
    """A complete user, its integrations in id order (the repository gives them in the database's order)."""
    if user is None:
        return None
    return user.model_copy(update={"integrations": sorted(user.integrations, key=lambda i: i.id)})


def main():
    with scratch_world() as world:
        lib, py = world.library, world.python
        client, key = world.client, world.client.api_key
        user = lib.create_user_service.create_user(key, "bench-user")
        for connector in ["mail", "calendar", "drive"]:
            lib.third_party_integration_service.create_integration(ThirdPartyIntegrationAuth(
                client_id=client.id, user_id=user.id, connector=connector, user_identifier="bench@example.com",
                auth_string="credential", auth_scopes=["read"]))
        helper, py_helper = UserHelper(), python.UserHelper()
        record = UserModel(id=user.id, identifier="bench-user", secret=helper.generate_secret(), secret_preview="",
                           is_active=True, client_id=client.id)
        user_key = user.secret
        wrong_key = user_key[: user_key.rindex(".") + 1] + helper.generate_secret()
        unknown_key = user_key[:8] + python.encode_base64(uuid.uuid4()) + user_key[8 + 48:]
        wrong_client_key = key[:-1] + ("A" if key[-1] != "A" else "B")
        nobody = uuid.UUID(int=1)

        table = Table("user key helper")
        table.compare("generate_secret", helper.generate_secret, py_helper.generate_secret, check=len)
        table.compare("build_api_key", partial(helper.build_api_key, record), partial(py_helper.build_api_key, record))
        table.compare("to_user", partial(helper.to_user, user_key), partial(py_helper.to_user, user_key))
        table.compare("to_user, too few segments", partial(helper.to_user, "12345678abc"),
                      partial(py_helper.to_user, "12345678abc"), raises=UnauthorizedException)
        table.compare("to_user, bad base64", partial(helper.to_user, "12345678a.b.c"),
                      partial(py_helper.to_user, "12345678a.b.c"), raises=UnauthorizedException)

        table = Table("user repository (each stack its own)")
        repository, py_repository = lib.user_repository, py.user_repository
        table.compare("get_user", partial(repository.get_user, client.id, user.id),
                      partial(py_repository.get_user, client.id, user.id), seconds=SECONDS)
        table.compare("get_user, no such user", partial(repository.get_user, client.id, nobody),
                      partial(py_repository.get_user, client.id, nobody), seconds=SECONDS)
        table.compare("get_user, an id of another type (TypeError)", partial(repository.get_user, client.id, 5),
                      partial(py_repository.get_user, client.id, 5), raises=TypeError)
        table.compare("get_user_by_identifier", partial(repository.get_user_by_identifier, client.id, "bench-user"),
                      partial(py_repository.get_user_by_identifier, client.id, "bench-user"), seconds=SECONDS)
        table.compare("get_user_by_identifier, rejected value (ValueError)",
                      partial(repository.get_user_by_identifier, client.id, "\x00"),
                      partial(py_repository.get_user_by_identifier, client.id, "\x00"), raises=ValueError,
                      seconds=SECONDS)
        table.compare("get_user_by_identifier, a lone surrogate (ValueError)",
                      partial(repository.get_user_by_identifier, client.id, "ada\ud800"),
                      partial(py_repository.get_user_by_identifier, client.id, "ada\ud800"), raises=ValueError,
                      seconds=SECONDS)
        count = itertools.count()

        def new_user(target):
            return lambda: target.create_user(UserModel(id=uuid.uuid4(), identifier=f"r{next(count)}", secret="h",
                                                        secret_preview="p", is_active=True, client_id=client.id))

        table.compare("create_user", new_user(repository), new_user(py_repository),
                      check=lambda u: (u.secret, u.secret_preview, u.is_active, u.client_id), seconds=SECONDS)
        taken = UserModel(id=uuid.uuid4(), identifier="bench-user", secret="h", secret_preview="p", is_active=True,
                          client_id=client.id)
        table.compare("create_user, identifier taken (ValueError)", partial(repository.create_user, taken),
                      partial(py_repository.create_user, taken), raises=ValueError, seconds=SECONDS)

        table = Table("user services (client key check and PostgreSQL included)")
        get, py_get = lib.get_user_service, py.get_user_service
        table.compare("get_user", partial(get.get_user, key, user.id), partial(py_get.get_user, key, user.id),
                      seconds=SECONDS)
        table.compare("get_user, wrong client key", partial(get.get_user, wrong_client_key, user.id),
                      partial(py_get.get_user, wrong_client_key, user.id), raises=InvalidClientException,
                      seconds=SECONDS)
        table.compare("get_user_by_client_id", partial(get.get_user_by_client_id, client.id, user.id),
                      partial(py_get.get_user_by_client_id, client.id, user.id), seconds=SECONDS)
        table.compare("get_user_by_identifier", partial(get.get_user_by_identifier, key, "bench-user"),
                      partial(py_get.get_user_by_identifier, key, "bench-user"), seconds=SECONDS)
        table.compare("get_user_complete (3 integrations)", partial(get.get_user_complete, key, user.id),
                      partial(py_get.get_user_complete, key, user.id), check=complete, seconds=SECONDS)
        table.compare("get_user_complete, no such user", partial(get.get_user_complete, key, nobody),
                      partial(py_get.get_user_complete, key, nobody), seconds=SECONDS)
        create, py_create = lib.create_user_service, py.create_user_service
        table.compare("create_user (Argon2id hash)", lambda: create.create_user(key, f"c{next(count)}"),
                      lambda: py_create.create_user(key, f"c{next(count)}"), check=user_view, rounds=HASH_ROUNDS)
        table.compare("create_user, identifier taken", partial(create.create_user, key, "bench-user"),
                      partial(py_create.create_user, key, "bench-user"), raises=UserAlreadyExistsException,
                      seconds=SECONDS)

        table = Table("log-in (Argon2id verification included)")
        log_in, py_log_in = lib.authenticate_user_service.authenticate_user, py.authenticate_user_service.authenticate_user
        table.compare("authenticate_user", partial(log_in, key, "bench-user", user_key),
                      partial(py_log_in, key, "bench-user", user_key), check=issued, rounds=HASH_ROUNDS)
        for label, arguments in [("wrong secret", (key, "bench-user", wrong_key)),
                                 ("unknown user", (key, "bench-user", unknown_key)),
                                 ("wrong identifier", (key, "eve", user_key))]:
            table.compare(f"authenticate_user, {label}", partial(log_in, *arguments), partial(py_log_in, *arguments),
                          raises=UnauthorizedException, rounds=HASH_ROUNDS)
        table.compare("authenticate_user, malformed user key", partial(log_in, key, "x", "bad"),
                      partial(py_log_in, key, "x", "bad"), raises=UnauthorizedException)
        table.compare("authenticate_user, wrong client key", partial(log_in, wrong_client_key, "bench-user", user_key),
                      partial(py_log_in, wrong_client_key, "bench-user", user_key), raises=InvalidClientException,
                      seconds=SECONDS)

        table = Table("start-up and slots")
        services = {name: getattr(slots, name) for name in SLOTS}
        table.compare("set_services", partial(slots.set_services, services), partial(py_set_services, services))
        table.compare("init_auth_services (schema up to date)",
                      partial(init_auth_services, world.settings, world.cache_settings),
                      partial(py_init_auth_services, world.settings, world.cache_settings), rounds=5)


if __name__ == "__main__":
    main()
