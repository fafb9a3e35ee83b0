"""The user key: its format, building it and reading it back."""

import base64
import inspect
import uuid

import pytest

from vexa_core.authentication.common.base64_helper import encode_base64
from vexa_core.authentication.user.helper.helper import UserHelper
from vexa_core.authentication.user.repository.models import UserBasic, UserModel
from vexa_core.exception import UnauthorizedException

USER_ID = uuid.UUID("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")


@pytest.fixture
def helper():
    return UserHelper()


def record(identifier="ada@example.com", secret=None, user_id=USER_ID):
    return UserModel(
        id=user_id,
        identifier=identifier,
        secret=secret or UserHelper().generate_secret(),
        secret_preview="",
        is_active=True,
        client_id=uuid.uuid4(),
    )


def test_the_class_reads_as_python():
    assert len(UserHelper.SECRET_PREFIX) == 8 and isinstance(UserHelper.SECRET_PREFIX, str)
    assert (UserHelper.SECRET_LENGTH, UserHelper.DELIMITER) == (32, ".")
    assert str(inspect.signature(UserHelper.to_user)) == "(self, secret_key: str) -> vexa_core.authentication.user.repository.models.UserBasic"
    assert UserHelper.build_api_key.__doc__.startswith("Build API key.")


def test_secrets_are_43_url_safe_characters_and_new_each_time(helper):
    secrets = {helper.generate_secret() for _ in range(50)}
    assert len(secrets) == 50
    for secret in secrets:
        assert len(secret) == 43
        assert base64.urlsafe_b64decode(secret + "=") and set(secret) <= set(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
        )


@pytest.mark.parametrize("identifier", ["ada@example.com", "Ünïcødé 名前 🙂", "", "a", "ab", "abc"])
def test_a_built_key_reads_back_to_its_user(helper, identifier):
    user = record(identifier)
    key = helper.build_api_key(user)
    prefix, segments = key[:8], key[8:].split(".")
    assert prefix == UserHelper.SECRET_PREFIX
    assert segments == [encode_base64(USER_ID), encode_base64(identifier), user.secret]
    assert len(segments[0]) == 48 and len(key) == 101 + len(segments[1])
    parsed = helper.to_user(key)
    assert type(parsed) is UserBasic
    assert (parsed.id, parsed.identifier, parsed.secret) == (USER_ID, identifier, user.secret)


def test_build_reads_any_object_and_takes_the_secret_unchanged(helper):
    class Plain:
        id, identifier, secret = "text id", "x", "with.dot"

    assert helper.build_api_key(Plain()) == UserHelper.SECRET_PREFIX + encode_base64("text id") + "." + encode_base64("x") + ".with.dot"
    with pytest.raises(AttributeError):
        helper.build_api_key(object())
    Plain.secret = 5
    with pytest.raises(TypeError):
        helper.build_api_key(Plain())


def test_the_prefix_is_never_read_and_extra_segments_are_ignored(helper):
    user = record()
    key = helper.build_api_key(user)
    for variant in ["XXXXXXXX" + key[8:], "\u00e9" * 8 + key[8:], key + ".more.text"]:
        parsed = helper.to_user(variant)
        assert (parsed.id, parsed.identifier, parsed.secret) == (USER_ID, user.identifier, user.secret)


def test_segments_of_a_whole_number_of_groups_decode(helper):
    # "abc" encodes to four characters: decode_base64 appends "====", which is ignored.
    key = UserHelper.SECRET_PREFIX + encode_base64(USER_ID) + "." + encode_base64("abc") + ".s"
    assert helper.to_user(key).identifier == "abc"


def refusal(helper, key):
    with pytest.raises(UnauthorizedException) as raised:
        helper.to_user(key)
    assert raised.value.status_code == 401
    return raised.value


@pytest.mark.parametrize("key", ["", "12345678", "12345678a.b", "12345678" + "a" * 60, "1234567.a.b"[:8], "1234.a.b"])
def test_fewer_than_three_segments(helper, key):
    error = refusal(helper, key)
    assert str(error) == "Invalid token."
    assert type(error.__cause__) is UnauthorizedException and str(error.__cause__) == "Invalid token."


def test_three_empty_segments_reach_the_uuid_parser(helper):
    error = refusal(helper, "12345678..")
    assert type(error.__cause__) is ValueError
    assert str(error) == str(error.__cause__) == "badly formed hexadecimal UUID string"


@pytest.mark.parametrize(
    "id_segment, identifier_segment, cause",
    [
        ("é", "YQ", ValueError),  # not ASCII
        ("a", "YQ", base64.binascii.Error),  # one character over a whole group
        (encode_base64(USER_ID), "_w", UnicodeDecodeError),  # not UTF-8
        (encode_base64("not a uuid"), "YQ", ValueError),
        (encode_base64("not a uuid"), "a", base64.binascii.Error),  # segment 2 decodes before the id is parsed
    ],
)
def test_undecodable_segments_carry_their_error(helper, id_segment, identifier_segment, cause):
    error = refusal(helper, f"PREFIX00{id_segment}.{identifier_segment}.secret")
    assert type(error.__cause__) is cause
    assert str(error) == str(error.__cause__)


def test_a_key_that_is_not_text(helper):
    error = refusal(helper, None)
    assert type(error.__cause__) is TypeError
    assert str(error) == str(error.__cause__)


def test_interrupts_pass_unchanged(helper):
    class Interrupting(str):
        def __getitem__(self, index):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        helper.to_user(Interrupting("12345678a.b.c"))
