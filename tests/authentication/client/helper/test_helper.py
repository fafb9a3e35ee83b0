"""The client API-key format: building, parsing, and equality with the plain-Python steps."""

import random
import re
import uuid

import pytest

from reference import client_reference as python
from vexa_core.authentication.client.helper import helper as module
from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.client.repository.models import ClientBasic, ClientModel
from vexa_core.exception import InvalidClientException

ID = uuid.UUID("12345678-9abc-4def-8123-456789abcdef")
HELPER = ClientHelper()


def key(name="client", secret=None, id=ID):
    return HELPER.build_api_key(ClientBasic(id=id, name=name, secret=secret or HELPER.generate_secret()))


def test_the_class():
    assert len(ClientHelper.API_KEY_PREFIX) == 10 and ClientHelper.API_KEY_LENGTH == 32 and ClientHelper.DELIMITER == "."
    assert module.ClientBasic is ClientBasic and module.InvalidClientException is InvalidClientException


@pytest.mark.parametrize("name", ["client", "", "a.b.c", "zoë ☃ 名前", "x" * 100, "sp ace "])
def test_round_trip(name):
    secret = HELPER.generate_secret()
    built = key(name, secret)
    assert built.startswith(ClientHelper.API_KEY_PREFIX) and built.count(".") == 2
    assert len(built.split(".")[0]) == 10 + 48
    parsed = HELPER.to_client(built)
    assert type(parsed) is ClientBasic
    assert (parsed.id, parsed.name, parsed.secret, parsed.can_get_integrations) == (ID, name, secret, False)
    assert built == python.ClientHelper().build_api_key(parsed)


def test_lengths_and_secrets():
    secrets = {HELPER.generate_secret() for _ in range(50)}
    assert len(secrets) == 50 and all(re.fullmatch(r"[A-Za-z0-9_-]{43}", s) for s in secrets)
    assert len(key("", HELPER.generate_secret())) == 103
    model = ClientModel(id=ID, name="n", secret="s", is_active=True)
    assert HELPER.build_api_key(model) == key("n", "s")


def test_the_prefix_is_skipped_not_checked():
    built = key()
    assert HELPER.to_client("0123456789" + built[10:]) == HELPER.to_client(built)
    assert HELPER.to_client(built + ".more.parts") == HELPER.to_client(built)
    assert HELPER.to_client(built + "x").secret == built.split(".")[2] + "x"


@pytest.mark.parametrize("api_key", ["", "short", "0123456789", "0123456789a.b", "0123456789.", "..........b.c"])
def test_too_few_segments(api_key):
    with pytest.raises(InvalidClientException) as error:
        HELPER.to_client(api_key)
    assert str(error.value) == "Invalid API Key." and error.value.status_code == 404
    assert error.value.__cause__ is None


@pytest.mark.parametrize("api_key, message, cause", [
    ("0123456789..", "badly formed hexadecimal UUID string", ValueError),
    ("0123456789" + "A" * 48 + ".abcde.s",
     "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4", ValueError),
    ("0123456789" + "é.a.s", "string argument should contain only ASCII characters", ValueError),
    ("0123456789" + "_w.a.s", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", UnicodeDecodeError),
    (None, "'NoneType' object is not subscriptable", TypeError),
    (12, "'int' object is not subscriptable", TypeError),
])
def test_parse_errors_carry_the_underlying_error(api_key, message, cause):
    with pytest.raises(InvalidClientException) as error:
        HELPER.to_client(api_key)
    assert str(error.value) == message and type(error.value.__cause__) is cause or issubclass(
        type(error.value.__cause__), cause)
    assert error.value.__suppress_context__ and error.value.status_code == 404


def test_the_name_is_decoded_before_the_id_is_parsed():
    bad_id = HELPER.build_api_key(ClientBasic(id=ID, name="n", secret="s")).replace("MTIz", "eHl6")  # "123" -> "xyz"
    with pytest.raises(InvalidClientException, match="^invalid literal for int"):
        HELPER.to_client(bad_id)
    with pytest.raises(InvalidClientException, match="cannot be 1 more"):
        HELPER.to_client(bad_id.split(".")[0] + ".abcde.s")


def test_interruptions_pass():
    class Key(str):
        def __getitem__(self, index):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        HELPER.to_client(Key("0123456789a.b.c"))


def test_a_subclass_sees_its_own_constants():
    class Helper(ClientHelper):
        API_KEY_PREFIX = "p"
        DELIMITER = "~"

    built = Helper().build_api_key(ClientBasic(id=ID, name="n", secret="s"))
    assert built.startswith("p") and built.count("~") == 2
    assert Helper().to_client(built).name == "n"


def outcome(helper, api_key):
    try:
        return ("ok", helper.to_client(api_key).model_dump())
    except Exception as error:
        cause = error.__cause__
        return (type(error).__name__, str(error), type(cause).__name__, str(cause), error.__suppress_context__)


ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
NOISE = ALPHABET + ".=+/ {}:é☃\ud800\x00\n-_"


def mutations(rng):
    """Keys around the valid form: cut, extended, with characters changed, inserted or removed."""
    ids = [str(uuid.UUID(int=rng.getrandbits(128))), "{" + str(ID) + "}", "urn:uuid:" + str(ID), ID.hex, ID.hex.upper(),
           "0x" + ID.hex[2:], "+" + ID.hex[1:], ID.hex[:31] + "g", "  " + ID.hex, "1_2" + ID.hex[3:], "", "not-a-uuid",
           "x" * 32, "'" + ID.hex[1:], '"' + ID.hex[1:], "\\" + ID.hex[1:], ID.hex[:16] + "\t" + ID.hex[17:],
           ID.hex[:16] + " " + ID.hex[17:], "\x7f" + ID.hex[1:], "é" + ID.hex[1:], "0X" + ID.hex[2:],
           "0x" + ID.hex[2:31] + "x", "x" + ID.hex[1:]]
    names = ["", "n", "a.b", "zoë", "\ud800", "x" * rng.randint(0, 9)]
    for _ in range(4000):
        id_text, name = rng.choice(ids), rng.choice(names)
        segments = [python.encode_base64(id_text) if "\ud800" not in id_text else "",
                    python.encode_base64(name) if "\ud800" not in name else "\ud800", HELPER.generate_secret()]
        text = rng.choice(["vexa_ckey_", "0123456789", "", "short"]) + ".".join(segments)
        for _ in range(rng.randint(0, 3)):
            at = rng.randint(0, len(text))
            action = rng.random()
            if action < 0.4:
                text = text[:at] + rng.choice(NOISE) + text[at:]
            elif action < 0.8:
                text = text[:at] + text[at + 1:]
            else:
                text = text[:at]
        yield text


def test_parsing_equals_the_python_steps_on_generated_keys():
    rng = random.Random(8)
    reference = python.ClientHelper()
    for api_key in mutations(rng):
        assert outcome(HELPER, api_key) == outcome(reference, api_key), repr(api_key)
    for odd in [None, 5, b"0123456789a.b.c", ["x"] * 20, "0123456789" + "A" * 10 + "." * 5]:
        assert outcome(HELPER, odd) == outcome(reference, odd), repr(odd)


def test_building_equals_the_python_steps():
    rng = random.Random(9)
    reference = python.ClientHelper()
    for _ in range(500):
        name = "".join(rng.choice(NOISE.replace("\ud800", "")) for _ in range(rng.randint(0, 12)))
        client = ClientBasic(id=uuid.UUID(int=rng.getrandbits(128)), name=name, secret=HELPER.generate_secret())
        assert HELPER.build_api_key(client) == reference.build_api_key(client)
    for odd_name in ["\ud800", 5]:
        client = ClientBasic.model_construct(id=ID, name=odd_name, secret=7)
        results = []
        for helper in (HELPER, reference):
            try:
                results.append(helper.build_api_key(client))
            except Exception as error:
                results.append((type(error), str(error)))
        assert results[0] == results[1]


def test_the_first_call_of_a_process_may_be_a_refused_key(run_python):
    run_python("""
        from vexa_core.authentication.client.helper.helper import ClientHelper
        from vexa_core.exception import InvalidClientException
        try:
            ClientHelper().to_client("0123456789MTIzNA.bmFtZQ.s")
        except InvalidClientException as error:
            assert str(error) == "badly formed hexadecimal UUID string", error
    """)
