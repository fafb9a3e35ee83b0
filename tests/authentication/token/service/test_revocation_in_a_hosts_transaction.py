"""A revocation is final in a host's transaction too: the token's writes (the
revocation and the sliding extension) never join the transaction of the thread's
session. Each commits on a connection of its own before the call returns, so no
later action of the host (a rollback, a `session.remove()` without a commit)
undoes it, and a host's transaction that holds the token row's lock makes the
write fail after a bounded wait instead of waiting for ever on its own thread."""

from types import SimpleNamespace

import pytest
import sqlalchemy as sa

from tests.authentication.stock import store  # noqa: F401  (fixture: either driver)
from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vexa_core.authentication.client.service.client_aware_service import ClientAwareService
from vexa_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vexa_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
from vexa_core.exception import DatabaseConnectionException, UnauthorizedException


@pytest.fixture
def on_store(store, settings, cache, parties):  # noqa: F811
    """The token services over the store of the driver, with the thread's session of
    that store (`host`), put away after the test."""
    repository = SqlAlchemyTokenRepository(store)
    client_aware = ClientAwareService(SqlAlchemyClientRepository(store))
    create = CreateTokenService(cache, repository)
    yield SimpleNamespace(
        repository=repository, create=create, cache=cache, parties=parties, store=store, host=store.db(),
        verify=VerifyTokenService(client_aware, cache, create, repository),
        revoke=RevokeTokenService(client_aware, cache, repository))
    store.db.remove()


def begin(host):
    """The host's own transaction on the thread's session, begun by a read of its own."""
    host.execute(sa.text("SELECT 1"))
    assert host.in_transaction()


def key_of(issued):
    return f"token::{issued.client_id}::{issued.user_id}::{issued.id}"


ENDINGS = {
    "rollback": lambda host, store: host.rollback(),
    "remove without a commit": lambda host, store: store.db.remove(),
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS)
def test_a_revocation_outlives_the_hosts_transaction(on_store, row, ending):
    s = on_store
    issued = s.create.create_token(s.parties.user)
    begin(s.host)
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    assert row(issued.id).is_revoked is True  # committed: another connection sees it at once
    assert s.host.in_transaction() and s.store.db() is s.host
    ending(s.host, s.store)
    assert row(issued.id).is_revoked is True
    s.cache.delete(key_of(issued))  # the revoked state lost: the row answers
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        s.verify.verify_token_and_get_user_id(s.parties.api_key, issued.token)
    assert s.store.engine.pool.checkedout() == 0


def test_an_extension_commits_on_its_own(on_store, row):
    s = on_store
    issued = s.create.create_token(s.parties.user)
    stored = s.repository.get_token(s.parties.client_id, s.parties.user.id, issued.id)
    moved = stored.model_copy(update={"expires_at": stored.expires_at + 3600})
    begin(s.host)
    assert s.repository.update_token(moved) is True
    assert row(issued.id).expires_at == moved.expires_at
    # The extension holds no lock in the host's transaction: a revocation later in
    # the same request, on this thread, goes through at once.
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    s.host.rollback()
    assert (row(issued.id).expires_at, row(issued.id).is_revoked) == (moved.expires_at, True)


def test_the_repositorys_revocation_on_a_failed_host_transaction_still_commits(on_store, row):
    """The row's write does not touch the host's transaction at all (the service's
    check of the API key, a read, joins it, and says that it failed)."""
    s = on_store
    issued = s.create.create_token(s.parties.user)
    begin(s.host)
    with pytest.raises(sa.exc.DataError):
        s.host.execute(sa.text("SELECT 1 / 0"))
    assert s.repository.revoke_token(s.parties.client_id, s.parties.user.id, issued.id) is True
    s.host.rollback()
    assert row(issued.id).is_revoked is True


WRITES = {
    "revoke_token": lambda s, issued, stored: s.revoke.revoke_token(s.parties.api_key, issued.token),
    "update_token": lambda s, issued, stored: s.repository.update_token(stored),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES)
def test_a_row_lock_of_the_hosts_own_transaction_ends_the_wait(on_store, row, write):
    """The host locked the token's row in its transaction on this very thread: the
    write gives up after the lock timeout (no hang), with the server's lock
    error as the cause, and the pooled connection goes back; once the host's
    transaction ends, the write goes through."""
    s = on_store
    issued = s.create.create_token(s.parties.user)
    stored = s.repository.get_token(s.parties.client_id, s.parties.user.id, issued.id)
    begin(s.host)
    s.host.execute(sa.text("SELECT id FROM tokens WHERE id = :id FOR UPDATE"), {"id": issued.id})
    with pytest.raises(DatabaseConnectionException) as raised:
        write(s, issued, stored)
    assert raised.value.status_code == 503
    assert "canceling statement due to lock timeout" in str(raised.value)
    assert isinstance(raised.value.__cause__, sa.exc.OperationalError)
    assert s.store.engine.pool.checkedout() == 1  # the host's connection only
    assert row(issued.id).is_revoked is False
    s.host.rollback()
    assert write(s, issued, stored) is True
    s.store.db.remove()
    # The bound was the writes' own: every pooled connection keeps the server's.
    connections = [s.store.engine.connect() for _ in range(s.store.engine.pool.checkedin())]
    try:
        assert len(connections) >= 2  # the host's and the writes'
        assert {c.execute(sa.text("SHOW lock_timeout")).scalar() for c in connections} == {"0"}
    finally:
        for connection in connections:
            connection.close()
