"""The user records."""

import types
import uuid

import pydantic
import pytest

from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vexa_core.authentication.user.repository import models
from vexa_core.authentication.user.repository.models import User, UserBasic, UserComplete, UserModel

CLIENT = uuid.uuid4()
USER = {"identifier": "ada", "secret_preview": "vexa_usr...abcdefgh", "is_active": True, "client_id": CLIENT}


def test_fields_and_configuration():
    assert list(UserBasic.model_fields) == ["id", "identifier", "secret"]
    assert list(User.model_fields) == ["id", "identifier", "secret_preview", "is_active", "client_id"]
    assert list(UserModel.model_fields) == list(User.model_fields) + ["secret"]
    assert list(UserComplete.model_fields) == list(User.model_fields) + ["integrations"]
    assert UserComplete.model_fields["integrations"].annotation == list[ThirdPartyIntegrationAuthBasic]
    assert User.model_fields["id"].annotation == uuid.UUID | None
    assert dict(UserBasic.model_config) == {}
    assert all(dict(r.model_config) == {"from_attributes": True} for r in (User, UserModel, UserComplete))
    assert UserModel.__bases__ == (User,) == UserComplete.__bases__
    assert models.ThirdPartyIntegrationAuthBasic is ThirdPartyIntegrationAuthBasic
    assert [models.__doc__, UserBasic.__doc__, User.__doc__, UserModel.__doc__, UserComplete.__doc__] == [
        "Models for user.", "Basic User Information for further processing.", "User model for public use.",
        "User model for internal use.", "User model with integration list."]


def test_defaults_and_dump_order():
    assert User(**USER).id is None
    model = UserModel(**USER, secret="hash")
    assert model.id is None and list(model.model_dump()) == [
        "id", "identifier", "secret_preview", "is_active", "client_id", "secret"]
    assert UserModel.model_validate(types.SimpleNamespace(id=None, **USER, secret="hash")) == model


def test_integrations_are_shown_without_credentials():
    full = ThirdPartyIntegrationAuth(client_id=CLIENT, user_id=uuid.uuid4(), connector="mail", user_identifier="a",
                                     auth_string="secret", auth_scopes=["read"])
    complete = UserComplete(**USER, integrations=[ThirdPartyIntegrationAuthBasic.model_validate(full)])
    assert list(complete.model_dump()["integrations"][0]) == [
        "id", "client_id", "user_id", "connector", "user_identifier", "selected"]
    assert UserComplete(**USER, integrations=[]).integrations == []
    with pytest.raises(pydantic.ValidationError, match="integrations"):
        UserComplete(**USER)
