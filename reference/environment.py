"""The scratch world of the database-bound benchmarks.

A database of its own on the local PostgreSQL (127.0.0.1:5432, or
VEXA_TEST_POSTGRES), brought to the current schema by the library's start-up,
and a Redis database on 127.0.0.1:6379. The library's services are built by
`init_auth_services`, as a host builds them; the plain-Python stack
(python_stack.py) is built on the same session registry and its own Redis
client of the same server and database. At the end the Redis entries of the
world's clients are removed and the database is dropped.
"""

import base64
import os
import uuid
from contextlib import contextmanager
from types import SimpleNamespace

import redis
import sqlalchemy as sa

from reference.python_stack import PythonStack

ADMIN_URL = os.environ.get("VEXA_TEST_POSTGRES", "postgresql://postgres@127.0.0.1:5432/postgres")
REDIS_HOST, REDIS_PORT, REDIS_DB = "127.0.0.1", 6379, 13
SECRET_KEY = "bench-signing-key-0123456789abcdefghijkl"
SLOTS = ["create_client_service", "client_aware_service", "verify_client_service", "create_user_service",
         "get_user_service", "authenticate_user_service", "create_token_service", "verify_token_service",
         "revoke_token_service", "third_party_integration_service"]

os.environ.setdefault("VEXA_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"bench encryption password").decode())
os.environ.setdefault("VEXA_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench salt").decode())


@contextmanager
def scratch_database():
    """The URL of a new, empty database, dropped at the end."""
    admin = sa.create_engine(ADMIN_URL, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    name = f"vexa_bench_{uuid.uuid4().hex[:12]}"
    with admin.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
        # Commits do not wait for the disk: a write then costs both stacks their
        # CPU and round trips, not the disk's flush, whose spread hides them.
        connection.execute(sa.text(f'ALTER DATABASE "{name}" SET synchronous_commit = off'))
    try:
        yield sa.make_url(ADMIN_URL).set(database=name).render_as_string(hide_password=False)
    finally:
        from vexa_core.authentication.database import DatabaseAdapter

        if DatabaseAdapter.engine is not None:
            DatabaseAdapter.engine.dispose()
        with admin.connect() as connection:
            connection.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
        admin.dispose()


@contextmanager
def scratch_world(postgres_port=None, redis_port=REDIS_PORT, driver=None):
    """Both stacks over one scratch database and Redis, with one client and no users;
    through other ports when given (a proxy in front of the servers, which then
    must see the protocol in clear: no TLS negotiation); the library's URL names
    `driver` when given ("postgresql+psycopg": psycopg 3), else SQLAlchemy's
    default (psycopg2).

    Yields a namespace: `url`, `settings`, `cache_settings`, `library` (the service
    slots, plus `client_repository`, `user_repository`, `token_repository`,
    `integration_repository` and `cache`), `python` (the PythonStack), `db` (the
    session registry both use), `engine`, `redis` (the Python stack's client),
    `client` (the library's Client record, with its `api_key`)."""
    from vexa_core.authentication import AuthenticationDbSettings, init_auth_services
    from vexa_core.authentication import service as slots
    from vexa_core.authentication.database import DatabaseAdapter
    from vexa_core.cache.config import CacheSettings

    with scratch_database() as url:
        if postgres_port is not None:
            url = sa.make_url(url).set(port=postgres_port).update_query_dict(
                {"sslmode": "disable", "gssencmode": "disable"}).render_as_string(hide_password=False)
        if driver is not None:
            url = sa.make_url(url).set(drivername=driver).render_as_string(hide_password=False)
        # Both settings are process-wide singletons, fixed by their first construction:
        # every world starts them anew, as a fresh process would.
        AuthenticationDbSettings._instance = None
        CacheSettings._instance = None
        settings = AuthenticationDbSettings(database_authentication_url=url, auth_secret_key=SECRET_KEY)
        cache_settings = CacheSettings(redis_host=REDIS_HOST, redis_port=redis_port, redis_db=REDIS_DB)
        init_auth_services(settings, cache_settings)
        library = SimpleNamespace(**{name: getattr(slots, name) for name in SLOTS})
        library.client_repository = library.create_client_service.client_repository
        library.user_repository = library.get_user_service.user_repository
        library.token_repository = library.create_token_service.token_repository
        library.integration_repository = library.third_party_integration_service.third_party_integration_repository
        library.cache = library.create_token_service.cache_service
        db = library.client_repository.db
        client = redis.Redis(host=REDIS_HOST, port=redis_port, db=REDIS_DB, decode_responses=True)
        python = PythonStack(SimpleNamespace(db=db), settings, client)
        world = SimpleNamespace(url=url, settings=settings, cache_settings=cache_settings, library=library,
                                python=python, db=db, engine=DatabaseAdapter.engine, redis=client,
                                client=library.create_client_service.create_client("bench"))
        try:
            yield world
        finally:
            for entry in client.scan_iter(f"token::{world.client.id}::*"):
                client.delete(entry)
            client.close()


def library_locks_selection(world, client_id, user_id):
    """Whether the library's integration service takes a PostgreSQL advisory lock
    when it moves a selection: the statements of one `set_selected_integration`
    are read on the engine."""
    from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth

    service = world.library.third_party_integration_service
    connector = f"probe-{uuid.uuid4().hex[:8]}"
    for account in ("a", "b"):
        service.create_integration(ThirdPartyIntegrationAuth(client_id=client_id, user_id=user_id, connector=connector,
                                                             user_identifier=account, auth_string="x", auth_scopes=[]))
    statements = []

    def seen(connection, cursor, statement, *rest):
        statements.append(statement)

    sa.event.listen(world.engine, "before_cursor_execute", seen)
    try:
        service.set_selected_integration(client_id, user_id, connector, "b")
    finally:
        sa.event.remove(world.engine, "before_cursor_execute", seen)
    for account in ("a", "b"):
        service.delete_integration(client_id, user_id, connector, account)
    return any("pg_advisory" in statement for statement in statements)
