"""The unpadded URL-safe base64 pair of the key formats."""

import base64
import random
import uuid

import pytest

from vexa_core.authentication.common import base64_helper as helper


def python_encode(value):
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode("utf-8").strip("=")


def python_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (4 - len(text) % 4)).decode("utf-8")


@pytest.mark.parametrize(
    "value, encoded",
    [("", ""), ("a", "YQ"), ("ab", "YWI"), ("abc", "YWJj"), (None, "Tm9uZQ"), (12, "MTI"), (b"x", "Yid4Jw"),
     ("é?>", "w6k_Pg")],
)
def test_encode(value, encoded):
    assert helper.encode_base64(value) == encoded == python_encode(value)


def test_a_uuid_round_trips_as_its_text():
    value = uuid.uuid4()
    encoded = helper.encode_base64(value)
    assert len(encoded) == 48 and "=" not in encoded
    assert helper.decode_base64(encoded) == str(value)


@pytest.mark.parametrize(
    "text, expected",
    [("", ""), ("YWJj", "abc"), ("YWI", "ab"), ("w6k_Pg", "é?>"), ("w6k/Pg", "é?>"), ("YW*Jj", "abc"), ("YWJj====", "abc")],
)
def test_decode(text, expected):
    assert helper.decode_base64(text) == expected == python_decode(text)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("Y", ValueError, "1 more than a multiple of 4"),
        ("Y*W", ValueError, "Incorrect padding"),
        ("YWJé", ValueError, "string argument should contain only ASCII characters"),
        ("_w", UnicodeDecodeError, "invalid start byte"),
        (5, TypeError, "has no len"),
        (b"YWJj", TypeError, "can't concat str to bytes"),
    ],
)
def test_decode_errors(value, error, message):
    with pytest.raises(error, match=message):
        helper.decode_base64(value)


def test_encode_refuses_unpaired_surrogates():
    with pytest.raises(UnicodeEncodeError):
        helper.encode_base64("\ud800")


def test_the_pair_equals_pythons_on_generated_text():
    rng = random.Random(99)
    alphabet = "abcXYZ019-_+/=*é\U0001f600 "
    for _ in range(5000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 20)))
        assert helper.encode_base64(text) == python_encode(text)
        try:
            expected = ("ok", python_decode(text))
        except Exception as error:
            expected = (type(error), str(error))
        try:
            got = ("ok", helper.decode_base64(text))
        except Exception as error:
            got = (type(error), str(error))
        assert got == expected, repr(text)
