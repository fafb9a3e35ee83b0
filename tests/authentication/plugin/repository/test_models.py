"""The integration-credential records."""

import types
import uuid

import pydantic
import pytest

from vexa_core.authentication.plugin.repository import models
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic

IDS = {"client_id": uuid.uuid4(), "user_id": uuid.uuid4()}
ACCOUNT = {**IDS, "connector": "mail", "user_identifier": "me@example.org"}


def test_fields_types_and_defaults():
    basic, full = ThirdPartyIntegrationAuthBasic.model_fields, ThirdPartyIntegrationAuth.model_fields
    assert list(basic) == ["id", "client_id", "user_id", "connector", "user_identifier", "selected"]
    assert list(full) == list(basic) + ["auth_string", "auth_scopes"]
    assert full["id"].annotation == uuid.UUID | None and full["auth_scopes"].annotation == list[str]
    assert (basic["id"].default, basic["selected"].default) == (None, False)
    assert ThirdPartyIntegrationAuth.__bases__ == (ThirdPartyIntegrationAuthBasic,)
    assert dict(ThirdPartyIntegrationAuth.model_config) == {"from_attributes": True}
    assert dict(ThirdPartyIntegrationAuthBasic.model_config) == {}
    assert [models.__doc__, ThirdPartyIntegrationAuthBasic.__doc__, ThirdPartyIntegrationAuth.__doc__] == [
        "Models for third-party integration.", "Third-party integration auth basic model.",
        "Third-party integration auth model."]
    assert models.Field is pydantic.Field


def test_defaults_and_dump_order():
    record = ThirdPartyIntegrationAuth(**ACCOUNT, auth_string="secret", auth_scopes=[])
    assert list(record.model_dump().items()) == [
        ("id", None), ("client_id", IDS["client_id"]), ("user_id", IDS["user_id"]), ("connector", "mail"),
        ("user_identifier", "me@example.org"), ("selected", False), ("auth_string", "secret"), ("auth_scopes", [])]
    with pytest.raises(pydantic.ValidationError, match="auth_scopes"):
        ThirdPartyIntegrationAuth(**ACCOUNT, auth_string="secret")
    with pytest.raises(pydantic.ValidationError, match="auth_scopes"):
        ThirdPartyIntegrationAuth(**ACCOUNT, auth_string="secret", auth_scopes=[1])


def test_the_basic_view_of_a_full_record_and_unvalidated_assignment():
    record = ThirdPartyIntegrationAuth(**ACCOUNT, auth_string="secret", auth_scopes=["read"], selected=True)
    basic = ThirdPartyIntegrationAuthBasic.model_validate(record)
    assert isinstance(basic, ThirdPartyIntegrationAuthBasic) and basic.selected is True
    with pytest.raises(pydantic.ValidationError):
        ThirdPartyIntegrationAuthBasic.model_validate(types.SimpleNamespace(**ACCOUNT))
    record.selected = "yes"
    record.auth_string = None
    assert (record.selected, record.auth_string) == ("yes", None)
