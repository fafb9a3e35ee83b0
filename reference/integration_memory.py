"""An integration-credential repository over dicts: what a host's own, non-SQL
repository looks like, for timing the service without a database and for testing
the service over a repository that is not the library's."""

import uuid

from vexa_core.authentication.plugin.repository.base_repository import BaseRepository


class MemoryRepository(BaseRepository):
    """Records kept in dicts, for timing the services without a database."""

    def __init__(self):
        self.groups = {}  # (client, user, connector) -> {account: record}, in creation order
        self.by_id = {}

    @staticmethod
    def _copy(record):
        return None if record is None else record.model_copy()

    def _group(self, client_id, user_id, connector):
        return self.groups.get((client_id, user_id, connector), {})

    def has_integration(self, client_id, user_id, connector):
        return bool(self._group(client_id, user_id, connector))

    def get_integration(self, client_id, user_id, connector, user_identifier):
        return self._copy(self._group(client_id, user_id, connector).get(user_identifier))

    def get_selected_integration(self, client_id, user_id, connector):
        return self._copy(next((r for r in self._group(client_id, user_id, connector).values() if r.selected), None))

    def get_latest_created_integration(self, client_id, user_id, connector):
        group = self._group(client_id, user_id, connector)
        return self._copy(next(reversed(group.values()), None))

    def get_integrations(self, client_id, user_id, connector=None):
        return [self._copy(r) for key, group in self.groups.items() if key[:2] == (client_id, user_id)
                and (not connector or key[2] == connector) for r in group.values()]

    def create_integration(self, integration):
        record = integration.model_copy(update={"id": uuid.uuid4()})
        key = (record.client_id, record.user_id, record.connector)
        self.groups.setdefault(key, {})[record.user_identifier] = record
        self.by_id[record.id] = record
        return self._copy(record)

    def update_integration(self, integration):
        record = self.by_id.get(integration.id)
        if record is None:
            return None
        record.auth_string, record.auth_scopes, record.selected = (
            integration.auth_string, integration.auth_scopes, integration.selected)
        return self._copy(record)

    def delete_integration(self, client_id, user_id, connector, user_identifier):
        record = self._group(client_id, user_id, connector).pop(user_identifier, None)
        if record is not None:
            del self.by_id[record.id]

    def get_integrations_by_connector(self, connector):
        return [self._copy(r) for key, group in self.groups.items() if key[2] == connector for r in group.values()]

    def delete_integrations(self, integration_ids):
        for integration_id in integration_ids or ():
            record = self.by_id.pop(integration_id, None)
            if record is not None:
                del self.groups[(record.client_id, record.user_id, record.connector)][record.user_identifier]
