"""Schema versioning, the migration runner and migrations 1, 2, 3, 5, 6 and 7, on real
PostgreSQL databases built by running the migrations."""

import datetime
import inspect
import logging
import os
import subprocess
import sys
import textwrap
import uuid

import pytest
import sqlalchemy as sa

from vexa_core.authentication.database import (
    SQLAlchemySQLDataStore, _create_versioning_table, _get_versions, initialize_authentication_db,
)
from vexa_core.authentication.database_migration import migration
from vexa_core.authentication.database_migration.base_migration import DbMigration
from tests.bounds import PROCESS_SECONDS

MIGRATIONS = [
    migration.V1initTableAuth, migration.V2multiAccountIntegration, migration.V3AddIntegrationIndexes,
    migration.V4EncryptAuthStrings, migration.V5AddFieldClientsCanGetIntegrations, migration.V6AddFieldTokenExpire,
    migration.V7OneSelectedIntegration,
]
DESCRIPTIONS = [
    "Create initial tables for authentication", "Multi Account Integration",
    "Add composite indexes for authentication queries optimization",
    "Encrypt existing plaintext auth_strings in third_party_integration_auths table",
    "Add field to clients table to indicate if they can get integrations",
    "Add field to tokens table to indicate expiration time",
    "Add a unique index over the selected account of each connector",
]

# The schema at version 7: columns (name, type, nullable, database default), primary key,
# foreign keys, unique constraints and indexes (name, columns, unique).
EXPECTED = {
    "clients": {
        "columns": [("id", "UUID", False, None), ("name", "VARCHAR", True, None), ("secret", "VARCHAR", True, None),
                    ("is_active", "BOOLEAN", True, None), ("created_at", "TIMESTAMP", True, None),
                    ("can_get_integrations", "BOOLEAN", True, None)],
        "pk": ["id"], "fks": [], "uniques": [],
        "indexes": [("ix_clients_id", ["id"], False), ("ix_clients_name", ["name"], True),
                    ("ix_clients_secret", ["secret"], True)],
    },
    "users": {
        "columns": [("id", "UUID", False, None), ("identifier", "VARCHAR", True, None), ("secret", "VARCHAR", True, None),
                    ("secret_preview", "VARCHAR", True, None), ("is_active", "BOOLEAN", True, None),
                    ("client_id", "UUID", True, None)],
        "pk": ["id"], "fks": [(["client_id"], "clients", ["id"])],
        "uniques": [("uix_identifier_client", ["identifier", "client_id"])],
        "indexes": [("idx_client_id_identifier", ["client_id", "identifier"], False), ("ix_users_id", ["id"], False),
                    ("ix_users_identifier", ["identifier"], True),
                    ("uix_identifier_client", ["identifier", "client_id"], True)],
    },
    "tokens": {
        "columns": [("id", "UUID", False, None), ("user_id", "UUID", True, None), ("client_id", "UUID", True, None),
                    ("is_revoked", "BOOLEAN", True, None), ("expires_at", "INTEGER", True, None)],
        "pk": ["id"], "fks": [(["client_id"], "clients", ["id"]), (["user_id"], "users", ["id"])], "uniques": [],
        "indexes": [("idx_tokens_user_id_client_id", ["id", "user_id", "client_id"], False),
                    ("ix_tokens_id", ["id"], False)],
    },
    "third_party_integration_auths": {
        "columns": [("id", "UUID", False, None), ("user_id", "UUID", True, None), ("client_id", "UUID", True, None),
                    ("connector", "VARCHAR", False, None), ("user_identifier", "VARCHAR", False, None),
                    ("auth_string", "VARCHAR", False, None), ("auth_scopes", "VARCHAR[]", False, None),
                    ("selected", "BOOLEAN", False, None), ("created_at", "TIMESTAMP", False, None),
                    ("is_encrypted", "BOOLEAN", True, "false")],
        "pk": ["id"], "fks": [(["client_id"], "clients", ["id"]), (["user_id"], "users", ["id"])],
        "uniques": [("uix_client_user_connector_user_identifier", ["client_id", "user_id", "connector", "user_identifier"])],
        "indexes": [("idx_client_id_user_id_connector", ["client_id", "user_id", "connector"], False),
                    ("ix_third_party_integration_auths_id", ["id"], False),
                    ("uix_client_user_connector_user_identifier",
                     ["client_id", "user_id", "connector", "user_identifier"], True),
                    ("uix_third_party_integration_auths_selected", ["client_id", "user_id", "connector"], True)],
    },
    "vexa_auth_database_versions": {
        "columns": [("id", "INTEGER", False, "nextval('vexa_auth_database_versions_id_seq'::regclass)"),
                    ("version", "INTEGER", False, None), ("description", "VARCHAR", True, None),
                    ("applied_at", "TIMESTAMP", True, None)],
        "pk": ["id"], "fks": [], "uniques": [("vexa_auth_database_versions_version_key", ["version"])],
        "indexes": [("vexa_auth_database_versions_version_key", ["version"], True)],
    },
}


def describe(engine):
    inspector = sa.inspect(engine)
    schema = {}
    for table in sorted(inspector.get_table_names()):
        columns = []
        for column in inspector.get_columns(table):
            kind = column["type"]
            type_name = f"{kind.item_type}[]" if isinstance(kind, sa.ARRAY) else str(kind)
            columns.append((column["name"], type_name, column["nullable"], column["default"]))
        schema[table] = {
            "columns": columns,
            "pk": inspector.get_pk_constraint(table)["constrained_columns"],
            "fks": sorted((f["constrained_columns"], f["referred_table"], f["referred_columns"])
                          for f in inspector.get_foreign_keys(table)),
            "uniques": sorted((u["name"], u["column_names"]) for u in inspector.get_unique_constraints(table)),
            "indexes": sorted((i["name"], i["column_names"], i["unique"]) for i in inspector.get_indexes(table)),
        }
    return schema


def version_rows(engine):
    with engine.connect() as connection:
        return connection.execute(sa.text("SELECT id, version, description, applied_at FROM vexa_auth_database_versions")).all()


def set_version(engine, version):
    with engine.begin() as connection:
        connection.execute(sa.text("UPDATE vexa_auth_database_versions SET version = :v"), {"v": version})


def migrate_to(engine, version):
    """The database at `version`, built by running migrations 1 to `version`."""
    _create_versioning_table(engine)
    for cls in MIGRATIONS[:version]:
        instance = cls()
        instance.migrate(engine)
        instance.record_version(engine)


def root_debug(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.DEBUG]


def root_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.WARNING]


@pytest.fixture
def store(database_url, encryption):
    return SQLAlchemySQLDataStore(database_url)


# ---------------------------------------------------------------- start-up and versions


def test_a_fresh_database_reaches_version_7(store, caplog):
    before = datetime.datetime.now()
    with caplog.at_level(logging.DEBUG, logger=""):
        initialize_authentication_db(store)
    assert describe(store.engine) == EXPECTED
    [(row_id, version, description, applied_at)] = version_rows(store.engine)
    assert (row_id, version, description) == (1, 7, "Add a unique index over the selected account of each connector")
    assert before - datetime.timedelta(seconds=1) <= applied_at <= datetime.datetime.now()
    lines = root_debug(caplog)
    assert lines[:2] == ["Creating database_versions table", "Created database_versions table"]
    runner = [line for line in lines if line.startswith(("Running migration", "Migration ", "Recorded migration"))]
    assert runner == [
        line
        for version, cls in enumerate(MIGRATIONS, 1)
        for line in (f"Running migration: {cls.__name__}", f"Migration {version} applied.",
                     f"Recorded migration v{version} in database_versions table.")
    ]


def test_a_second_start_up_changes_nothing(store, caplog):
    initialize_authentication_db(store)
    rows, schema = version_rows(store.engine), describe(store.engine)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=""):
        initialize_authentication_db(store)
    assert root_debug(caplog) == ["Table 'database_versions' already exists"] + [
        f"Skipping migration {v} (current version: 7)" for v in range(1, 8)
    ]
    assert version_rows(store.engine) == rows and describe(store.engine) == schema


@pytest.mark.parametrize("stored, ran", [(3, ["V4EncryptAuthStrings", "V5AddFieldClientsCanGetIntegrations",
                                               "V6AddFieldTokenExpire", "V7OneSelectedIntegration"]), (9, [])])
def test_only_newer_migrations_run(store, caplog, stored, ran):
    initialize_authentication_db(store)
    set_version(store.engine, stored)
    with caplog.at_level(logging.DEBUG, logger=""):
        initialize_authentication_db(store)
    assert [line.split(": ")[1] for line in root_debug(caplog) if line.startswith("Running migration")] == ran
    assert version_rows(store.engine)[0][1] == max(stored, 7)


def test_run_migrations_with_the_engine_alone_runs_them_all(engine, encryption, caplog):
    _create_versioning_table(engine)
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.run_migrations(engine)
    assert sum(line.startswith("Running migration") for line in root_debug(caplog)) == 7
    assert _get_versions(engine)[0] == 7


def test_an_empty_description_is_recorded_as_its_version(engine):
    class Nameless(DbMigration):
        version = 8
        description = ""

        def migrate(self, engine):
            pass

    _create_versioning_table(engine)
    Nameless().record_version(engine)
    assert version_rows(engine)[0][1:3] == (8, "Migration for 8")


def test_a_failing_migration_stops_the_run(store, env):
    env(VEXA_AUTH_ENCRYPTION_PASSWORD=None)
    from vexa_core.authentication.security import EncryptionManager

    EncryptionManager._reset_singleton()
    with pytest.raises(ValueError, match="are required"):
        initialize_authentication_db(store)
    assert version_rows(store.engine)[0][1] == 3
    columns = {c["name"] for c in sa.inspect(store.engine).get_columns("clients")}
    assert "can_get_integrations" not in columns


def test_an_empty_version_table_fails_and_changes_nothing(store):
    _create_versioning_table(store.engine)
    with store.engine.begin() as connection:
        connection.execute(sa.text("DELETE FROM vexa_auth_database_versions"))
    with pytest.raises(TypeError):
        initialize_authentication_db(store)
    assert sa.inspect(store.engine).get_table_names() == ["vexa_auth_database_versions"]


def test_migrations_are_declared_as_the_runner_needs():
    assert inspect.isabstract(DbMigration)
    with pytest.raises(TypeError):
        DbMigration()

    class Incomplete(DbMigration):
        version = 9

    with pytest.raises(TypeError):
        Incomplete()
    assert [(cls.version, cls.description) for cls in MIGRATIONS] == list(enumerate(DESCRIPTIONS, 1))
    assert str(inspect.signature(migration.run_migrations)) == "(engine, current_version: int = 0) -> None"


START_UP = textwrap.dedent(
    """
    import logging, sys
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(message)s")
    from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
    initialize_authentication_db(SQLAlchemySQLDataStore(sys.argv[1]))
    """
)


def test_processes_starting_together_migrate_once(database_url, encryption):
    workers = [subprocess.Popen([sys.executable, "-c", START_UP, database_url], stderr=subprocess.PIPE, text=True,
                                env=os.environ.copy()) for _ in range(3)]
    outputs = [worker.communicate(timeout=PROCESS_SECONDS)[1] for worker in workers]
    assert [worker.returncode for worker in workers] == [0, 0, 0], outputs
    ran = [line for output in outputs for line in output.splitlines() if line.startswith("Running migration")]
    assert len(ran) == 7
    engine = sa.create_engine(database_url)
    try:
        assert [row[1] for row in version_rows(engine)] == [7]
        assert describe(engine) == EXPECTED
    finally:
        engine.dispose()


# ---------------------------------------------------------------- migration 1


def test_migration_1_on_an_empty_database(engine, caplog):
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V1initTableAuth().migrate(engine)
    assert root_debug(caplog) == ["doing database migration", "Created clients table", "Created users table",
                                  "Created tokens table", "Created third_party_integration_auths table"]
    schema = describe(engine)
    assert [c[0] for c in schema["tokens"]["columns"]] == ["id", "user_id", "client_id", "is_revoked"]
    assert all(default is None for table in schema.values() for *_, default in table["columns"])


def test_migration_1_with_tables_present(engine, caplog):
    migration.V1initTableAuth().migrate(engine)
    with engine.begin() as connection:
        connection.execute(sa.text("DROP TABLE third_party_integration_auths, tokens, users"))
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V1initTableAuth().migrate(engine)
    assert root_debug(caplog)[1:] == ["Table 'clients' already exists", "Created users table", "Created tokens table",
                                      "Created third_party_integration_auths table"]
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V1initTableAuth().migrate(engine)
    assert root_debug(caplog) == ["doing database migration"] + [
        f"Table '{t}' already exists" for t in ("clients", "users", "tokens", "third_party_integration_auths")
    ]


def test_migration_1_rolls_back_every_table_of_a_failed_run(engine):
    with engine.begin() as connection:
        connection.execute(sa.text("CREATE TYPE tokens AS (x integer)"))  # takes the name a table needs
    with pytest.raises(sa.exc.ProgrammingError):
        migration.V1initTableAuth().migrate(engine)
    assert sa.inspect(engine).get_table_names() == []


def test_the_version_1_schema_keeps_its_rules(engine):
    migration.V1initTableAuth().migrate(engine)
    client_a, client_b = uuid.uuid4(), uuid.uuid4()
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO clients (id, name, secret) VALUES (:a, 'a', 's1'), (:b, 'b', 's2')"),
                           {"a": client_a, "b": client_b})
        assert connection.execute(sa.text("SELECT is_active, created_at FROM clients")).first() == (None, None)
        connection.execute(sa.text("INSERT INTO users (id, identifier, client_id) VALUES (:id, 'ann', :c)"),
                           {"id": uuid.uuid4(), "c": client_a})
        connection.execute(sa.text(
            "INSERT INTO third_party_integration_auths (id, connector, user_identifier, auth_string, auth_scopes) "
            "VALUES (:id, 'c', 'u', 'secret', ARRAY['read'])"), {"id": uuid.uuid4()})
    refused = [
        ("INSERT INTO users (id, identifier, client_id) VALUES (:id, 'ann', :c)", {"id": uuid.uuid4(), "c": client_b}),
        ("INSERT INTO clients (id, name, secret) VALUES (:id, 'a', 's3')", {"id": uuid.uuid4()}),
        ("INSERT INTO third_party_integration_auths (id, user_identifier, auth_string, auth_scopes) "
         "VALUES (:id, 'u', 's', ARRAY['r'])", {"id": uuid.uuid4()}),
    ]
    for statement, parameters in refused:
        with pytest.raises(sa.exc.IntegrityError), engine.begin() as connection:
            connection.execute(sa.text(statement), parameters)


# ---------------------------------------------------------------- migration 2


def add_integration(connection, client_id, user_id, connector, user_identifier, **extra):
    columns = {"id": uuid.uuid4(), "client_id": client_id, "user_id": user_id, "connector": connector,
               "user_identifier": user_identifier, "auth_string": "plain", "auth_scopes": ["read"], **extra}
    names = ", ".join(columns)
    values = ", ".join(f":{name}" for name in columns)
    connection.execute(sa.text(f"INSERT INTO third_party_integration_auths ({names}) VALUES ({values})"), columns)


def test_migration_2_on_version_1_data(engine, caplog):
    migrate_to(engine, 1)
    client, user = uuid.uuid4(), uuid.uuid4()
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO clients (id, name) VALUES (:id, 'c')"), {"id": client})
        connection.execute(sa.text("INSERT INTO users (id, identifier, client_id) VALUES (:id, 'u', :c)"),
                           {"id": user, "c": client})
        add_integration(connection, client, user, "mail", "one@example.com")
        add_integration(connection, client, user, "mail", "two@example.com")
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V2multiAccountIntegration().migrate(engine)
    records = [r for r in caplog.records if r.name == "root"]
    assert (records[0].msg, records[0].args) == ("Applying migration %s: %s", (2, "Multi Account Integration"))
    assert [r.getMessage() for r in records[1:]] == ["Constraint 'uix_client_user_connector' does not exist"]
    with engine.connect() as connection:
        rows = connection.execute(sa.text("SELECT selected, created_at FROM third_party_integration_auths")).all()
    assert {row.selected for row in rows} == {True} and len({row.created_at for row in rows}) == 1
    with pytest.raises(sa.exc.IntegrityError), engine.begin() as connection:
        add_integration(connection, client, user, "mail", "one@example.com", selected=False,
                        created_at=datetime.datetime.now())
    with pytest.raises(sa.exc.IntegrityError), engine.begin() as connection:
        add_integration(connection, None, None, "mail", "x")  # selected and created_at have no database default
    with engine.begin() as connection:
        for _ in range(2):
            add_integration(connection, None, None, "mail", "x", selected=True, created_at=datetime.datetime.now())


def test_migration_2_with_the_older_constraints(engine, caplog):
    migrate_to(engine, 1)
    with engine.begin() as connection:
        connection.execute(sa.text("ALTER TABLE users ADD CONSTRAINT uix_identifier_client UNIQUE (identifier, client_id)"))
        connection.execute(sa.text("ALTER TABLE third_party_integration_auths "
                                   "ADD CONSTRAINT uix_client_user_connector UNIQUE (client_id, user_id, connector)"))
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V2multiAccountIntegration().migrate(engine)
    assert root_debug(caplog)[1:] == ["Constraint 'uix_identifier_client' already exists"]
    names = [u["name"] for u in sa.inspect(engine).get_unique_constraints("third_party_integration_auths")]
    assert names == ["uix_client_user_connector_user_identifier"]


def test_migration_2_run_twice_fails_and_changes_nothing(engine):
    migrate_to(engine, 2)
    schema = describe(engine)
    with pytest.raises(sa.exc.ProgrammingError):
        migration.V2multiAccountIntegration().migrate(engine)
    assert describe(engine) == schema


def test_unique_constraints_are_found_by_their_exact_name(engine):
    migrate_to(engine, 2)
    check = migration.V2multiAccountIntegration()._table_has_unique_constraint
    inspector = sa.inspect(engine)
    assert check(inspector, "users", "uix_identifier_client") is True
    assert check(inspector, "users", "UIX_IDENTIFIER_CLIENT") is False
    assert check(inspector, "users", "ix_users_identifier") is False  # a unique index, not a constraint


# ---------------------------------------------------------------- migration 3

INDEX_LINES = ["idx_client_id_user_id_connector", "idx_tokens_user_id_client_id", "idx_client_id_identifier"]


def test_migration_3(engine, caplog):
    migrate_to(engine, 2)
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V3AddIntegrationIndexes().migrate(engine)
    assert root_debug(caplog)[1:] == [f"Created index '{name}'" for name in INDEX_LINES]
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V3AddIntegrationIndexes().migrate(engine)
    assert root_debug(caplog)[1:] == [f"Index '{name}' already exists" for name in INDEX_LINES]
    assert migration.V3AddIntegrationIndexes()._get_table_indexes(sa.inspect(engine), "vexa_auth_database_versions") == {
        "vexa_auth_database_versions_version_key"
    }


def test_migration_3_keeps_an_index_of_the_same_name(engine):
    migrate_to(engine, 2)
    with engine.begin() as connection:
        connection.execute(sa.text("CREATE INDEX idx_client_id_identifier ON users (secret)"))
    migration.V3AddIntegrationIndexes().migrate(engine)
    [index] = [i for i in sa.inspect(engine).get_indexes("users") if i["name"] == "idx_client_id_identifier"]
    assert index["column_names"] == ["secret"]


def test_migration_3_rolls_back_on_failure(engine):
    migrate_to(engine, 2)
    with engine.begin() as connection:  # an index of that name, on another table, makes the third creation fail
        connection.execute(sa.text("CREATE INDEX idx_client_id_identifier ON clients (name)"))
    with pytest.raises(sa.exc.ProgrammingError):
        migration.V3AddIntegrationIndexes().migrate(engine)
    names = {i["name"] for table in ("third_party_integration_auths", "tokens") for i in sa.inspect(engine).get_indexes(table)}
    assert not names & set(INDEX_LINES)


# ---------------------------------------------------------------- migrations 5 and 6


@pytest.mark.parametrize("cls, table", [(migration.V5AddFieldClientsCanGetIntegrations, "clients"),
                                        (migration.V6AddFieldTokenExpire, "tokens")])
def test_an_absent_table_is_left_alone(engine, capsys, cls, table):
    cls().migrate(engine)
    assert capsys.readouterr().out == "" and sa.inspect(engine).get_table_names() == []


def test_migration_5_adds_and_fills_its_column(engine, capsys):
    migrate_to(engine, 3)
    with engine.begin() as connection:
        for name in "abc":
            connection.execute(sa.text("INSERT INTO clients (id, name) VALUES (:id, :name)"), {"id": uuid.uuid4(), "name": name})
    migration.V5AddFieldClientsCanGetIntegrations().migrate(engine)
    assert capsys.readouterr().out.splitlines() == [
        "Current columns in clients table: ['id', 'name', 'secret', 'is_active', 'created_at']",
        "Adding 'can_get_integrations' column to clients table",
    ]
    with engine.begin() as connection:
        assert connection.execute(sa.text("SELECT can_get_integrations FROM clients")).scalars().all() == [False] * 3
        connection.execute(sa.text("INSERT INTO clients (id, name) VALUES (:id, 'd')"), {"id": uuid.uuid4()})
        assert connection.execute(sa.text("SELECT can_get_integrations FROM clients WHERE name = 'd'")).scalar() is None
    migration.V5AddFieldClientsCanGetIntegrations().migrate(engine)
    assert capsys.readouterr().out.splitlines() == [
        "Current columns in clients table: ['id', 'name', 'secret', 'is_active', 'created_at', 'can_get_integrations']"
    ]


def test_migration_6_adds_its_column(engine, capsys):
    migrate_to(engine, 1)
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO tokens (id) VALUES (:id)"), {"id": uuid.uuid4()})
    migration.V6AddFieldTokenExpire().migrate(engine)
    assert capsys.readouterr().out.splitlines() == [
        "Current columns in tokens table: ['id', 'user_id', 'client_id', 'is_revoked']",
        "Adding 'expires_at' column to tokens table",
    ]
    with engine.connect() as connection:
        assert connection.execute(sa.text("SELECT expires_at FROM tokens")).scalars().all() == [None]


@pytest.fixture
def limited_role(admin_engine, database_url):
    """A role that may read the schema but not change it."""
    role = f"vexa_limited_{uuid.uuid4().hex[:12]}"
    with admin_engine.connect() as connection:
        connection.execute(sa.text(f'CREATE ROLE "{role}" LOGIN'))
    url = sa.make_url(database_url).set(username=role)
    yield url
    with admin_engine.connect() as connection:
        connection.execute(sa.text(f'DROP DATABASE IF EXISTS "{url.database}" WITH (FORCE)'))
        connection.execute(sa.text(f'DROP ROLE IF EXISTS "{role}"'))


def test_a_refused_column_is_reported_and_not_recorded(engine, encryption, limited_role, capsys):
    migrate_to(engine, 4)
    limited = sa.create_engine(limited_role)
    try:
        with pytest.raises(RuntimeError, match="^Column 'can_get_integrations' could not be added to the clients table$") as error:
            migration.run_migrations(limited, 4)
    finally:
        limited.dispose()
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "Adding 'can_get_integrations' column to clients table"
    assert lines[2].startswith("Error adding column: ") and "must be owner of table clients" in lines[2]
    assert isinstance(error.value.__cause__, sa.exc.ProgrammingError)
    assert version_rows(engine)[0][1] == 4  # the next start-up tries again


def test_a_column_added_by_another_process_counts(engine, encryption, monkeypatch, capsys):
    migrate_to(engine, 5)
    from alembic.operations import Operations

    def add_elsewhere(self, table, column, **kwargs):
        with engine.begin() as connection:  # another process wins the race ...
            connection.execute(sa.text("ALTER TABLE tokens ADD COLUMN expires_at INTEGER"))
        raise sa.exc.OperationalError("ALTER TABLE", {}, Exception("column already exists"))  # ... and this one fails

    monkeypatch.setattr(Operations, "add_column", add_elsewhere)
    migration.V6AddFieldTokenExpire().migrate(engine)
    assert "\nError adding column: (builtins.Exception) column already exists" in capsys.readouterr().out
    assert "expires_at" in {c["name"] for c in sa.inspect(engine).get_columns("tokens")}


# ---------------------------------------------------------------- migration 7


def test_migration_7_keeps_one_selected_account_per_connector(engine, encryption, caplog):
    """Data that keeps one account selected migrates as it is; a connector that has
    more than one selected keeps the first one created; one with none keeps none."""
    migrate_to(engine, 6)
    client, user = uuid.uuid4(), uuid.uuid4()
    start = datetime.datetime(2026, 1, 1)
    accounts = {  # connector: (account, selected) in the order of creation
        "mail": [("a", True), ("b", True), ("c", True)],
        "chat": [("a", False), ("b", True)],
        "drive": [("a", False), ("b", False)],
    }
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO clients (id, name) VALUES (:id, 'c')"), {"id": client})
        connection.execute(sa.text("INSERT INTO users (id, identifier, client_id) VALUES (:id, 'u', :c)"),
                           {"id": user, "c": client})
        for connector, rows in accounts.items():
            for minute, (account, selected) in enumerate(rows):
                add_integration(connection, client, user, connector, account, selected=selected,
                                created_at=start + datetime.timedelta(minutes=minute))

    def selection():
        with engine.connect() as connection:
            return connection.execute(sa.text(
                "SELECT connector, user_identifier FROM third_party_integration_auths WHERE selected "
                "ORDER BY connector")).all()

    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V7OneSelectedIntegration().migrate(engine)
    assert selection() == [("chat", "b"), ("mail", "a")]
    assert root_warnings(caplog) == [surplus("mail", 2)]
    with pytest.raises(sa.exc.IntegrityError, match="uix_third_party_integration_auths_selected"), \
            engine.begin() as connection:
        connection.execute(sa.text("UPDATE third_party_integration_auths SET selected = true WHERE connector = 'drive'"))
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V7OneSelectedIntegration().migrate(engine)  # again: nothing to do
    assert root_debug(caplog)[1:] == ["Index 'uix_third_party_integration_auths_selected' already exists"]
    assert selection() == [("chat", "b"), ("mail", "a")]


def surplus(connector, count):
    """Migration 7's warning for a user's connector of which it unselected `count` accounts."""
    return (f"Unselected the surplus selected accounts of a user's connector {connector!r}: {count} "
            "(the first one created stays selected)")


# Whether each account is selected, by user and connector, in the order of creation
# -> the warnings of migration 7, in the order of their connectors.
SURPLUS = {
    "one selected per connector": ({("ada", "mail"): [True, False], ("ada", "chat"): [False, True]}, []),
    "one connector of one user": ({("ada", "mail"): [True, True, True], ("ada", "chat"): [True]}, [("mail", 2)]),
    "connectors of two users": ({("ada", "mail"): [True, True], ("ada", "chat"): [True, True, True],
                                 ("bob", "mail"): [False, True, True], ("bob", "drive"): [False]},
                                [("chat", 2), ("mail", 1), ("mail", 1)]),
}


@pytest.fixture(params=["psycopg", "psycopg2"])
def driver_engine(request, database_url):
    """An engine on the test's database through the driver of the parameter."""
    engine = sa.create_engine(sa.make_url(database_url).set(drivername=f"postgresql+{request.param}"))
    yield engine
    engine.dispose()


@pytest.mark.parametrize("accounts, warned", SURPLUS.values(), ids=SURPLUS)
def test_migration_7_warns_of_each_connector_whose_accounts_it_unselects(driver_engine, encryption, caplog, accounts,
                                                                         warned):
    """Stored rows change: each user's connector of which accounts were unselected is
    a WARNING of the root logger, with its connector and how many."""
    engine = driver_engine
    migrate_to(engine, 6)
    client, users = uuid.uuid4(), {name: uuid.uuid4() for name, _ in accounts}
    start = datetime.datetime(2026, 1, 1)
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO clients (id, name) VALUES (:id, 'c')"), {"id": client})
        for name, user in users.items():
            connection.execute(sa.text("INSERT INTO users (id, identifier, client_id) VALUES (:id, :name, :c)"),
                               {"id": user, "name": name, "c": client})
        for (name, connector), selection in accounts.items():
            for minute, selected in enumerate(selection):
                add_integration(connection, client, users[name], connector, f"account-{minute}", selected=selected,
                                created_at=start + datetime.timedelta(minutes=minute))
    with caplog.at_level(logging.DEBUG, logger=""):
        migration.V7OneSelectedIntegration().migrate(engine)
    assert root_warnings(caplog) == [surplus(connector, count) for connector, count in warned]
    with engine.connect() as connection:
        assert connection.execute(sa.text(
            "SELECT count(*) FROM third_party_integration_auths GROUP BY client_id, user_id, connector "
            "HAVING count(*) FILTER (WHERE selected) > 1")).all() == []
