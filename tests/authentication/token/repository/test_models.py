"""The token records."""

import datetime
import types
import uuid

import pydantic
import pytest

from vexa_core.authentication.token.repository import models
from vexa_core.authentication.token.repository.models import Token, TokenComplete

IDS = {"id": uuid.uuid4(), "user_id": uuid.uuid4(), "client_id": uuid.uuid4()}
COMPLETE = {**IDS, "token": "t", "token_type": "Bearer", "expires_at": datetime.datetime(2030, 1, 1),
            "is_revoked": False}


def test_fields_and_configuration():
    assert list(TokenComplete.model_fields) == ["id", "token", "token_type", "expires_at", "is_revoked", "user_id",
                                                "client_id"]
    assert all(info.is_required() for info in TokenComplete.model_fields.values())
    assert list(Token.model_fields) == ["id", "user_id", "client_id", "is_revoked", "expires_at"]
    assert Token.model_fields["expires_at"].annotation == int | None
    assert TokenComplete.model_fields["expires_at"].annotation is datetime.datetime
    assert dict(Token.model_config) == {"from_attributes": True} == dict(TokenComplete.model_config)
    assert [models.__doc__, TokenComplete.__doc__, Token.__doc__] == [
        "Token models.", "Token model with complete data.", "Token model."]


@pytest.mark.parametrize("missing", list(COMPLETE))
def test_every_field_of_the_complete_record_is_required(missing):
    with pytest.raises(pydantic.ValidationError, match=missing):
        TokenComplete(**{k: v for k, v in COMPLETE.items() if k != missing})


def test_expiry_from_a_row_and_assignment():
    token = Token.model_validate(types.SimpleNamespace(**IDS, is_revoked=True, expires_at=None))
    assert token.expires_at is None and token.is_revoked is True
    assert Token(**IDS, is_revoked=False, expires_at=1700000000).expires_at == 1700000000
    token.expires_at = "later"
    assert token.expires_at == "later"
