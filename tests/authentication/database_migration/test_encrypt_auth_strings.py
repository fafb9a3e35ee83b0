"""Migration 4: stored credentials encrypted in place, in locked batches."""

import datetime
import logging
import threading
import uuid

import pytest
import sqlalchemy as sa

from vexa_core.authentication.database import _create_versioning_table
from vexa_core.authentication.database_migration import migration
from vexa_core.authentication.security import EncryptionManager

LOGGER = "vexa_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings"


@pytest.fixture
def table(engine, encryption):
    """A database at version 3, whose integration table gets rows from `add`."""
    _create_versioning_table(engine)
    for cls in (migration.V1initTableAuth, migration.V2multiAccountIntegration, migration.V3AddIntegrationIndexes):
        cls().migrate(engine)
        cls().record_version(engine)
    return engine


def add(engine, *credentials):
    """Rows holding these credentials; returns their ids, in the credentials' order."""
    rows = [{"id": uuid.uuid4(), "u": f"account-{i}", "a": credential} for i, credential in enumerate(credentials)]
    with engine.begin() as connection:
        connection.execute(sa.text(
            "INSERT INTO third_party_integration_auths "
            "(id, connector, user_identifier, auth_string, auth_scopes, selected, created_at) "
            "VALUES (:id, 'mail', :u, :a, ARRAY['read'], TRUE, now())"), rows)
    return [row["id"] for row in rows]


def stored(engine):
    """The rows (id, auth_string, is_encrypted), the flag None while the column is absent."""
    columns = {c["name"] for c in sa.inspect(engine).get_columns("third_party_integration_auths")}
    flag = "is_encrypted" if "is_encrypted" in columns else "NULL AS is_encrypted"
    with engine.connect() as connection:
        return connection.execute(sa.text(
            f"SELECT id, auth_string, {flag} FROM third_party_integration_auths ORDER BY id")).all()


def run(engine):
    migration.V4EncryptAuthStrings().migrate(engine)


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def test_an_empty_table(table, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(table)
    assert messages(caplog) == ["Starting migration V4: Encrypting auth_strings", "is_encrypted column ready",
                                "This worker processed 0 records. No more work available."]
    assert "is_encrypted" in {c["name"] for c in sa.inspect(table).get_columns("third_party_integration_auths")}


def test_rows_are_encrypted_in_batches(table, caplog):
    plaintexts = [f"token-{i}" for i in range(120)]
    ids = add(table, *plaintexts)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(table)
    lines = messages(caplog)
    assert [line for line in lines if line.startswith(("Batch", "This worker"))] == [
        "Batch completed: 50/50 records processed by this worker. Worker total: 50",
        "Batch completed: 50/50 records processed by this worker. Worker total: 100",
        "Batch completed: 20/20 records processed by this worker. Worker total: 120",
        "This worker processed 120 records. No more work available.",
    ]
    assert [line for line in lines if line.startswith("Encrypted record")] == [f"Encrypted record {i}" for i in sorted(ids)]
    manager = EncryptionManager()
    rows = stored(table)
    assert all(row.is_encrypted for row in rows)
    assert sorted(manager.decrypt(row.auth_string) for row in rows) == sorted(plaintexts)


def test_flags_decide_what_is_read(table):
    with table.begin() as connection:
        connection.execute(sa.text("ALTER TABLE third_party_integration_auths ADD COLUMN is_encrypted BOOLEAN"))
    unflagged, flagged = add(table, "null flag", "kept as it is")
    add(table, "")
    with table.begin() as connection:
        connection.execute(sa.text("UPDATE third_party_integration_auths SET is_encrypted = TRUE WHERE id = :id"),
                           {"id": flagged})
    run(table)  # the column exists already: its statement changes nothing
    rows = {row.id: row for row in stored(table)}
    assert EncryptionManager().decrypt(rows[unflagged].auth_string) == "null flag"
    assert rows[flagged].auth_string == "kept as it is"
    [empty] = [row for row in rows.values() if row.id not in (unflagged, flagged)]
    assert (empty.auth_string, empty.is_encrypted) == ("", True)
    assert all(row.is_encrypted for row in rows.values())


def test_a_credential_is_never_encrypted_twice(table, caplog):
    first = add(table, "one", "two")
    run(table)
    encrypted = {row.id: row.auth_string for row in stored(table)}
    # Later rows come from the integration service, encrypted but unflagged; then
    # the migration runs again (its version row was reset).
    with table.begin() as connection:
        connection.execute(sa.text("UPDATE third_party_integration_auths SET is_encrypted = FALSE"))
    [later] = add(table, EncryptionManager().encrypt("three"))
    [plain] = add(table, "four")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(table)
    rows = {row.id: row for row in stored(table)}
    assert all(rows[i].auth_string == encrypted[i] for i in first)
    manager = EncryptionManager()
    assert manager.decrypt(rows[later].auth_string) == "three" and manager.decrypt(rows[plain].auth_string) == "four"
    assert all(row.is_encrypted for row in rows.values())
    assert f"Encrypted record {plain}" in messages(caplog)
    assert f"Record {later} was already encrypted; flagged it" in messages(caplog)


def test_a_failure_rolls_everything_back_and_keeps_credentials_out_of_the_log(table, caplog):
    plaintexts = [f"secret-credential-{i:03}" for i in range(100)]
    ids = add(table, *plaintexts)
    seventieth = sorted(ids)[69]  # batches are taken in id order
    with table.begin() as connection:
        connection.execute(sa.text(
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
            f"IF NEW.id = '{seventieth}' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql"))
        connection.execute(sa.text("CREATE TRIGGER refuse BEFORE UPDATE ON third_party_integration_auths "
                                   "FOR EACH ROW EXECUTE FUNCTION refuse()"))
    before = stored(table)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(RuntimeError, match=f"^Failed to update record {seventieth}$") as error:
            run(table)  # a host's engine, which shows bound values unless told otherwise
    [line] = messages(caplog, logging.ERROR)
    assert line.startswith(f"Failed to encrypt record {seventieth}: ") and "refused" in line
    plaintext = plaintexts[ids.index(seventieth)]
    assert plaintext not in line and plaintext not in str(error.value.__cause__)
    assert stored(table) == before
    assert "is_encrypted" not in {c["name"] for c in sa.inspect(table).get_columns("third_party_integration_auths")}


def test_missing_encryption_variables(table, env):
    add(table, "plain")
    env(VEXA_AUTH_ENCRYPTION_SALT=None)
    EncryptionManager._reset_singleton()
    with pytest.raises(ValueError, match="are required"):
        run(table)
    assert [row.auth_string for row in stored(table)] == ["plain"]


def test_workers_running_together_encrypt_each_row_once(table, caplog):
    plaintexts = [f"shared-{i}" for i in range(150)]
    add(table, *plaintexts)
    errors = []

    def worker():
        engine = sa.create_engine(table.url)
        try:
            run(engine)
        except Exception as error:  # reported below
            errors.append(error)
        finally:
            engine.dispose()

    with caplog.at_level(logging.INFO, logger=LOGGER):
        workers = [threading.Thread(target=worker) for _ in range(3)]
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join()
    assert errors == []
    assert sum(line.startswith("Encrypted record") for line in messages(caplog)) == 150
    manager = EncryptionManager()
    assert sorted(manager.decrypt(row.auth_string) for row in stored(table)) == sorted(plaintexts)


def test_module_surface():
    cls = migration.V4EncryptAuthStrings
    module = __import__(cls.__module__, fromlist=["x"])
    assert module.logger.name == LOGGER and module.__doc__.startswith("Database v4 migration class.")
    assert datetime  # rows carry their creation time from the database


def test_a_refused_row_is_reported_without_the_row(table, caplog):
    [record] = add(table, "short-lived-credential")
    with table.begin() as connection:
        connection.execute(sa.text("ALTER TABLE third_party_integration_auths "
                                   "ADD CONSTRAINT short_credentials CHECK (length(auth_string) < 40)"))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(RuntimeError, match=f"^Failed to update record {record}$") as error:
            run(table)
    [line] = messages(caplog, logging.ERROR)
    assert line == (f"Failed to encrypt record {record}: (psycopg.errors.CheckViolation) new row for relation "
                    '"third_party_integration_auths" violates check constraint "short_credentials" '
                    "[SQLSTATE 23514] [constraint short_credentials]")
    # The host still finds the server's whole report on the cause.
    cause = error.value.__cause__
    assert isinstance(cause, sa.exc.IntegrityError)
    assert "Failing row contains" in str(cause.orig) and "Failing row" not in line
    assert "short-lived-credential" not in line
