"""ConfigService: typed access to the process environment."""

import functools
import os

import pytest

import vexa_core.services as services
from vexa_core import ConfigService

KEY = "VEXA_TEST_CONFIG_VALUE"


@pytest.fixture
def env(monkeypatch):
    """Set (or, with None, unset) the test variable."""

    def set_value(value):
        if value is None:
            monkeypatch.delenv(KEY, raising=False)
        else:
            monkeypatch.setenv(KEY, value)

    return set_value


@pytest.mark.parametrize(
    "accessor, value, default, expected",
    [
        ("get_string", None, "d", "d"),
        ("get_string", "", "d", ""),
        ("get_string", " x ", None, " x "),
        ("get_int", None, None, None),
        ("get_int", " 42 ", None, 42),
        ("get_int", "1_000", None, 1000),
        ("get_int", "-7", None, -7),
        ("get_int", "4.2", 3, 3),
        ("get_int", "0x10", 3, 3),
        ("get_int", "", 3, 3),
        ("get_int", "abc", "text default", "text default"),
        ("get_float", "1e3", None, 1000.0),
        ("get_float", " 2.5 ", None, 2.5),
        ("get_float", "abc", 1.5, 1.5),
        ("get_float", "", None, None),
        ("get_bool", "TRUE", None, True),
        ("get_bool", "Yes", None, True),
        ("get_bool", "ON", None, True),
        ("get_bool", "1", None, True),
        ("get_bool", "Off", None, False),
        ("get_bool", "no", None, False),
        ("get_bool", "0", True, False),
        ("get_bool", " true", "d", "d"),
        ("get_bool", "2", "d", "d"),
        ("get_bool", "y", "d", "d"),
        ("get_bool", "", "d", "d"),
        ("get_bool", None, None, None),
    ],
)
def test_get_accessors(env, accessor, value, default, expected):
    env(value)
    result = getattr(ConfigService, accessor)(KEY, default)
    assert result == expected and type(result) is type(expected)


def test_the_default_comes_back_as_the_very_object(env):
    env(None)
    default = object()
    for accessor in ("get_string", "get_int", "get_float", "get_bool"):
        assert getattr(ConfigService, accessor)(KEY, default=default) is default
    assert ConfigService.get_list(KEY, default=default) is default


@pytest.mark.parametrize(
    "value, separator, expected",
    [
        ("a, b ,c", ",", ["a", "b", "c"]),
        ("a,,b", ",", ["a", "", "b"]),
        ("a,b,", ",", ["a", "b", ""]),
        ("", ",", [""]),
        ("a;b,c", ";", ["a", "b,c"]),
        ("  a   b\tc ", None, ["a", "b", "c"]),
    ],
)
def test_get_list(env, value, separator, expected):
    env(value)
    assert ConfigService.get_list(KEY, separator) == expected


def test_get_list_of_an_unset_variable_is_the_default(env):
    env(None)
    assert ConfigService.get_list(KEY) is None


def test_require(env):
    env("")
    assert ConfigService.require(KEY) == ""
    env(None)
    with pytest.raises(ValueError, match=f"^Required environment variable {KEY} is not set$"):
        ConfigService.require(KEY)


@pytest.mark.parametrize(
    "value, type_, expected",
    [("yes", bool, True), ("0", bool, False), ("1.5", float, 1.5), ("12", int, 12), ("", str, "")],
)
def test_require_as(env, value, type_, expected):
    env(value)
    assert ConfigService.require_as(KEY, type_) == expected


@pytest.mark.parametrize(
    "value, type_, cause_args",
    [
        ("maybe", bool, ()),
        ("abc", float, ("could not convert string to float: 'abc'",)),
        ("", int, ("invalid literal for int() with base 10: ''",)),
    ],
)
def test_require_as_conversion_errors(env, value, type_, cause_args):
    env(value)
    with pytest.raises(ValueError) as error:
        ConfigService.require_as(KEY, type_)
    assert str(error.value) == f"Environment variable {KEY} cannot be converted to {type_.__name__}"
    assert type(error.value.__cause__) is ValueError and error.value.__cause__.args == cause_args


def test_require_as_does_not_reword_a_missing_variable(env):
    env(None)
    with pytest.raises(ValueError, match="is not set$") as error:
        ConfigService.require_as(KEY, int)
    assert error.value.__cause__ is None


def test_require_as_lets_other_errors_through(env):
    env("x")

    def refuse(text):
        raise KeyError(text)

    refuse.__name__ = "refuse"
    with pytest.raises(KeyError):
        ConfigService.require_as(KEY, refuse)


def test_accessors_read_the_environment_at_every_call(env):
    env("1")
    service = ConfigService()
    assert service.get_int(KEY) == 1
    env("2")
    assert service.get_int(KEY) == 2


def test_module_surface():
    import vexa_core.services.config as config

    assert ConfigService.__bases__ == (object,)
    members = [n for n in vars(ConfigService) if not n.startswith("__")]
    assert all(isinstance(vars(ConfigService)[n], staticmethod) for n in members)
    assert ConfigService.get_bool.__doc__.startswith("Get environment variable as boolean.")
    assert config.U.__name__ == "U"


# (key, how the message shows it): a lone surrogate of an undecodable byte is a
# name the environment can hold, any other cannot be encoded and is escaped.
LONE_SURROGATES = [
    ("VEXA_TEST_\udcff_UNSET", "VEXA_TEST_\udcff_UNSET"),
    ("VEXA_TEST_\ud800_UNSET", "VEXA_TEST_\\ud800_UNSET"),
    ("\udfff", "\\udfff"),
]


@pytest.mark.parametrize("key, shown", LONE_SURROGATES)
@pytest.mark.parametrize("call", [ConfigService.require, lambda key: ConfigService.require_as(key, int)],
                         ids=["require", "require_as"])
def test_require_names_an_unset_key_with_a_lone_surrogate(key, shown, call):
    with pytest.raises(ValueError) as error:
        call(key)
    assert type(error.value) is ValueError and error.value.__cause__ is None
    assert error.value.args == (f"Required environment variable {shown} is not set",)


def test_require_as_names_a_converter_without_a_name(env):
    env("zz")
    converter = functools.partial(int, base=10)
    with pytest.raises(ValueError) as error:
        ConfigService.require_as(KEY, converter)
    assert str(error.value) == f"Environment variable {KEY} cannot be converted to {converter!r}"
    assert type(error.value.__cause__) is ValueError and error.value.__suppress_context__


def test_values_that_are_not_utf8_read_as_os_environ_reads_them(clean_environ):
    os.environb[KEY.encode()] = b"caf\xe9, b\xff "
    assert ConfigService.get_string(KEY) == os.environ[KEY] == "caf\udce9, b\udcff "
    assert ConfigService.get_list(KEY) == ["caf\udce9", "b\udcff"]
    assert ConfigService.get_bool(KEY, "d") == "d"


class Text(str):
    def lower(self):
        return "yes"

    def split(self, separator=None):
        return iter([Text(" a "), " b "])

    def strip(self):
        return "stripped"


def test_a_replaced_environment_is_honoured(monkeypatch):
    monkeypatch.setattr(os, "environ", {KEY: Text("x"), 5: "five"})
    assert ConfigService.get_string(KEY) == "x" and ConfigService.get_string(5) == "five"
    assert ConfigService.get_bool(KEY) is True
    assert ConfigService.get_list(KEY) == ["stripped", "b"]
    assert ConfigService.get_string("missing", "d") == "d"
    with pytest.raises(ValueError, match="^Required environment variable 6 is not set$"):
        ConfigService.require(6)


@pytest.mark.parametrize(
    "value, expected",
    [("\u03a4RUE", "d"), ("TRUE\u00a0", "d"), ("\u212aey", "d"), ("On", True), ("oFF", False)],
)
def test_get_bool_lowers_as_python_does(env, value, expected):
    env(value)
    assert ConfigService.get_bool(KEY, "d") == expected


def test_get_list_strips_unicode_whitespace(env):
    env("\u2003a\u00a0,\u3000b\x1c, c")
    assert ConfigService.get_list(KEY) == ["a", "b", "c"] == [s.strip() for s in os.environ[KEY].split(",")]


def test_a_non_text_key_is_refused_as_os_environ_refuses_it():
    with pytest.raises(TypeError, match="str expected, not int"):
        ConfigService.get_string(5)
