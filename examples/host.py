"""A small host of vexa_core.

Plugins: it has two kinds, each served by its own handler: tools, initialised
synchronously, and jobs, initialised asynchronously. The handlers decide which
services their plugins receive; the manager injects them into the plugins' typed
attributes when it creates them.

Authentication: one call to init_auth_services brings the database schema up to
date and publishes the services, which the host then reaches through the slots
of vexa_core.authentication.service: it creates an API client and a user, logs
the user in, verifies the access token, revokes it, and sees the next
verification refused.

The database is the one DATABASE_AUTHENTICATION_URL names; without it the host
makes (once) and uses the database "vexa_example" on the local PostgreSQL
server. Redis is read from REDIS_HOST and REDIS_PORT (default 127.0.0.1:6379).
Encryption variables and the token signing key that are not set are generated
for the run.
"""

import asyncio
import base64
import os
import secrets
import uuid

import sqlalchemy as sa

from vexa_core import ConfigService, Plugin, PluginHandler, PluginManager

LOCAL_SERVER = "postgresql://postgres@127.0.0.1:5432/postgres"
EXAMPLE_DATABASE = "vexa_example"


class Greeter:
    def __init__(self, greeting):
        self.greeting = greeting

    def greet(self, name):
        return f"{self.greeting}, {name}!"


class Clock:
    """A fresh clock for every plugin that asks for one (registered as a factory)."""

    def __init__(self):
        self.ticks = 0


class AuditLog:
    """One audit log shared by every plugin of every handler (a global service)."""

    def __init__(self):
        self.entries = []

    def record(self, text):
        self.entries.append(text)
        print(f"  audit: {text}")


class ToolHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {Greeter: Greeter("Hello")}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.audit.record(f"tool {plugin.name} {plugin.version} ready")


class JobHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {Clock: lambda: Clock()}  # a factory: every job gets a clock of its own

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.audit.record(f"job {plugin.name} ready")

    @classmethod
    async def ainitialize_plugin(cls, instance, plugin):
        await asyncio.sleep(0.01)  # e.g. warming a connection up
        plugin.audit.record(f"job {plugin.name} warmed up asynchronously")


@Plugin.for_handler(ToolHandler)
class EchoTool(Plugin):
    name = "echo"
    description = "Greets whoever it is told to"
    version = "1.0"

    greeter: Greeter
    config: ConfigService
    audit: AuditLog

    def run(self):
        return self.greeter.greet(self.config.get_string("VEXA_EXAMPLE_USER", "world"))


@Plugin.for_handler(JobHandler)
class NightlyJob(Plugin):
    name = "nightly"
    description = "Counts the nights"
    version = "2.1"

    clock: Clock
    audit: AuditLog

    def __init__(self, nights=1):
        super().__init__()
        self.nights = nights


async def register_jobs(manager):
    async def schedule(job):
        await asyncio.sleep(0)
        job.audit.record(f"job {job.name} scheduled for {job.nights} nights on its own {type(job.clock).__name__}")

    await manager.aregister_plugin(NightlyJob, custom_initializer=schedule, additional_params={"nights": 3})


def plugins():
    os.environ.setdefault("VEXA_EXAMPLE_USER", "vexa")
    audit = AuditLog()
    print("Building the plugin manager with two handlers")
    manager = PluginManager(handlers=[ToolHandler(), JobHandler()], global_services=[audit])

    print("Registering a tool synchronously")
    manager.register_plugin(EchoTool, custom_initializer=lambda tool: audit.record(f"tool {tool.name} says {tool.run()!r}"))

    print("Registering a job asynchronously")
    asyncio.run(register_jobs(manager))

    print("What the manager holds")
    for plugin in manager.get_plugins():
        handler = manager.get_handler(plugin.handler_type)
        print(f"  {plugin.name} {plugin.version}: {plugin.description} (handled by {type(handler).__name__})")
    print(f"  tools: {[p.name for p in manager.get_plugins(handler_type=ToolHandler)]}")
    print(f"  the audit log is shared: {manager.get_plugin('echo').audit is manager.get_plugin('nightly').audit}")
    print(f"  {len(audit.entries)} audit entries")


def database_url():
    """The database named by DATABASE_AUTHENTICATION_URL, else the example's own, made when missing."""
    url = os.environ.get("DATABASE_AUTHENTICATION_URL")
    if url:
        print(f"  database: {sa.make_url(url).render_as_string(hide_password=True)} (DATABASE_AUTHENTICATION_URL)")
        return url
    server = sa.create_engine(LOCAL_SERVER, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    with server.connect() as connection:
        exists = connection.execute(sa.text("SELECT 1 FROM pg_database WHERE datname = :name"), {"name": EXAMPLE_DATABASE}).scalar()
        if not exists:
            connection.execute(sa.text(f'CREATE DATABASE "{EXAMPLE_DATABASE}"'))
    server.dispose()
    url = sa.make_url(LOCAL_SERVER).set(database=EXAMPLE_DATABASE).render_as_string(hide_password=False)
    print(f"  database: {url} ({'already there' if exists else 'created'})")
    return url


def generated_settings():
    """Secrets the run needs and the environment lacks, generated for this run only."""
    generated = []
    for name, make in [
        ("VEXA_AUTH_ENCRYPTION_PASSWORD", lambda: base64.b32encode(secrets.token_bytes(20)).decode()),
        ("VEXA_AUTH_ENCRYPTION_SALT", lambda: base64.b32encode(secrets.token_bytes(20)).decode()),
        ("AUTH_SECRET_KEY", lambda: secrets.token_urlsafe(32)),
    ]:
        if not os.environ.get(name):
            os.environ[name] = make()
            generated.append(name)
    if generated:
        print(f"  not set, so generated for this run: {', '.join(generated)}")


def shown(secret):
    """Enough of a secret to recognise it, never the whole."""
    return f"{secret[:12]}...{secret[-4:]}"


def authentication():
    from vexa_core.authentication import AuthenticationDbSettings, init_auth_services
    from vexa_core.cache.config import CacheSettings
    from vexa_core.exception import VexaException

    print("Starting the authentication layer")
    url = database_url()
    generated_settings()
    settings = AuthenticationDbSettings(database_authentication_url=url)
    cache_settings = CacheSettings(
        redis_host=os.environ.get("REDIS_HOST", "127.0.0.1"), redis_port=int(os.environ.get("REDIS_PORT", "6379"))
    )
    init_auth_services(settings, cache_settings)
    with sa.create_engine(url, poolclass=sa.pool.NullPool).connect() as connection:
        version = connection.execute(sa.text("SELECT version FROM vexa_auth_database_versions")).scalar()
    print(f"  init_auth_services: schema at version {version}, services in vexa_core.authentication.service")

    from vexa_core.authentication import service

    run = uuid.uuid4().hex[:8]  # names are unique in the database, which outlives the run
    client = service.create_client_service.create_client(f"example-client-{run}")
    print(f"1. create client {client.name!r}: id {client.id}, API key {shown(client.api_key)} (handed out once)")

    user = service.create_user_service.create_user(client.api_key, f"ada-{run}")
    print(f"2. create user {user.identifier!r}: id {user.id}, user key {shown(user.secret)} (handed out once),")
    print(f"   stored: an Argon2id hash and the preview {user.secret_preview!r}")

    token = service.authenticate_user_service.authenticate_user(client.api_key, user.identifier, user.secret)
    print(f"3. log in: a {token.token_type} token {shown(token.token)}, expires {token.expires_at:%Y-%m-%d %H:%M}")

    user_id = service.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
    print(f"4. verify: the token belongs to user {user_id} ({'the new user' if user_id == user.id else 'someone else!'})")

    revoked = service.revoke_token_service.revoke_token(client.api_key, token.token)
    print(f"5. revoke: {revoked}")

    try:
        service.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
    except VexaException as refused:
        print(f"6. verify again: refused with {type(refused).__name__} {refused.status_code} {str(refused)!r}")
    else:
        raise SystemExit("6. verify again: the revoked token was accepted")


def main():
    plugins()
    authentication()


if __name__ == "__main__":
    main()
