"""DatabaseAdapter and SQLAlchemySQLDataStore on a real PostgreSQL database."""

import threading
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import Session, scoped_session

from vexa_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore, initialize_authentication_db


def test_a_store_from_a_url(database_url):
    store = SQLAlchemySQLDataStore(database_url)
    assert store.db is DatabaseAdapter.db and store.engine is DatabaseAdapter.engine
    assert isinstance(store.db, scoped_session) and isinstance(store.db(), Session)
    assert store.engine.pool.size() == 10 and store.engine.pool._max_overflow == 10
    assert store.engine.hide_parameters is True
    assert store.engine.dialect.driver == "psycopg"
    with store.db() as session:
        assert session.execute(sa.text("SELECT 1")).scalar() == 1


def test_a_store_from_an_engine_uses_it_as_given(engine):
    store = SQLAlchemySQLDataStore(engine, pool_size=1)
    assert store.engine is engine and engine.pool.size() == 5  # the engine's own pool
    assert engine.hide_parameters is False


def test_database_errors_do_not_show_bound_values(database_url):
    store = SQLAlchemySQLDataStore(database_url)
    with store.db() as session, pytest.raises(sa.exc.DBAPIError) as error:
        session.execute(sa.text("SELECT 1 / 0 WHERE CAST(:secret AS text) IS NOT NULL"), {"secret": "hunter2-secret"})
    assert "division by zero" in str(error.value) and "parameters hidden" in str(error.value)
    assert "hunter2-secret" not in str(error.value)


def test_extra_keywords(database_url):
    store = SQLAlchemySQLDataStore(database_url, autocommit=False, autoflush=False)
    assert store.db.session_factory.kw["autoflush"] is False
    refused = SQLAlchemySQLDataStore(database_url, autocommit=True)  # reaches the session factory, which refuses it
    with pytest.raises(sa.exc.ArgumentError, match="autocommit=True is no longer supported"):
        refused.db()
    before = DatabaseAdapter.engine
    with pytest.raises(TypeError, match="unexpected keyword argument 'echo'"):
        SQLAlchemySQLDataStore(database_url, echo=True)
    assert DatabaseAdapter.engine is before


def test_a_second_store_reinitialises_the_adapter(database_url):
    first = SQLAlchemySQLDataStore(database_url)
    first_engine, first_db = first.engine, first.db
    second = SQLAlchemySQLDataStore(database_url)
    assert DatabaseAdapter.engine is second.engine is not first_engine
    assert DatabaseAdapter.db is second.db is not first_db
    assert (first.engine, first.db) == (first_engine, first_db)
    first_engine.dispose()


def test_models_query_through_the_newest_registry(run_python, database_url):
    out = run_python(
        f"""
        import sqlalchemy as sa
        from vexa_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore

        class Thing(DatabaseAdapter.base):
            __tablename__ = "things"
            id = sa.Column(sa.Integer, primary_key=True)

        print(hasattr(DatabaseAdapter.base, "query"), hasattr(Thing, "query"))
        first = SQLAlchemySQLDataStore("{database_url}")
        second = SQLAlchemySQLDataStore("{database_url}")
        print(Thing.query.session is second.db(), Thing.query.session is first.db())
        """
    ).stdout.split()
    assert out == ["False", "False", "True", "False"]


def test_sessions_are_per_thread(database_url):
    store = SQLAlchemySQLDataStore(database_url)
    sessions = []
    thread = threading.Thread(target=lambda: sessions.append(store.db()))
    thread.start()
    thread.join()
    assert store.db() is store.db() and store.db() is not sessions[0]


def test_has_table(database_url, encryption):
    store = SQLAlchemySQLDataStore(database_url)
    assert DatabaseAdapter.has_table("vexa_auth_database_versions") is False
    initialize_authentication_db(store)
    assert DatabaseAdapter.has_table("vexa_auth_database_versions") is True
    assert DatabaseAdapter.has_table(f"missing_{uuid.uuid4().hex}") is False


def test_a_store_without_a_registry_is_refused(monkeypatch, database_url):
    monkeypatch.setattr(DatabaseAdapter, "db", None)
    monkeypatch.setattr(DatabaseAdapter, "initialize", classmethod(lambda cls, **kwargs: None))
    with pytest.raises(ValueError, match="^SQL database adapter is not initialized.$"):
        SQLAlchemySQLDataStore(database_url)


def test_has_table_before_any_engine(run_python):
    out = run_python(
        """
        from vexa_core.authentication.database import DatabaseAdapter
        try:
            DatabaseAdapter.has_table("x")
        except Exception as error:
            print(type(error).__module__, type(error).__name__)
        """
    ).stdout.split()
    assert out == ["sqlalchemy.exc", "NoInspectionAvailable"]
