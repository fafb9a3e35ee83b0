import inspect

import pytest

from vexa_core.authentication.user.repository.base_repository import BaseRepository

OPERATIONS = {
    "get_user": ("(self, client_id: uuid.UUID, user_id: uuid.UUID)", "Get user."),
    "get_user_by_identifier": ("(self, client_id: uuid.UUID, identifier: str)", "Get user by identifier."),
    "create_user": ("(self, user: vexa_core.authentication.user.repository.models.UserModel)", "Creates a new user."),
}


def test_the_interface_is_abstract_and_complete_subclasses_work():
    assert BaseRepository.__abstractmethods__ == frozenset(OPERATIONS)
    assert [name for name in vars(BaseRepository) if name in OPERATIONS] == list(OPERATIONS)
    for name, (parameters, doc) in OPERATIONS.items():
        method = getattr(BaseRepository, name)
        assert str(inspect.signature(method)).startswith(parameters)
        assert method.__doc__.startswith(doc)
    with pytest.raises(TypeError):
        BaseRepository()

    class Partial(BaseRepository):
        def get_user(self, client_id, user_id):
            return None

    with pytest.raises(TypeError):
        Partial()

    class Complete(Partial):
        def get_user_by_identifier(self, client_id, identifier):
            return super().get_user_by_identifier(client_id, identifier)

        def create_user(self, user):
            return super().create_user(user)

    assert Complete().get_user_by_identifier(None, "x") is None
    assert Complete().create_user(None) is None
