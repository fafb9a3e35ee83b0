import logging
import random
import re
import sys

import pytest

import pii_reference
from vexa_core.logger import regex_pii_logger_handler as module
from vexa_core.logger.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler


def record(msg, *args):
    return logging.LogRecord("test", logging.INFO, __file__, 1, msg, args or None, None)


@pytest.fixture
def logger(request):
    """A fresh logger of its own, with a handler that keeps what reaches it."""
    log = logging.getLogger(f"test.regex.{request.node.name}")
    log.setLevel(logging.DEBUG)
    log.propagate = False
    seen = []
    keeper = logging.Handler()
    keeper.emit = lambda r: seen.append((r.getMessage(), r.args))
    log.seen, log.keeper = seen, keeper
    yield log
    log.handlers.clear()


@pytest.mark.parametrize(
    "line, masked",
    [
        # KTP: ninth and tenth digits 01..09, 10..29, 30, 31, 41..49, 50..69, 70, 71
        ("nik 3201010101010001 ok", "nik 32******01 ok"),
        ("nik 3201010131010001", "nik 32******01"),
        ("nik 3201010171010001", "nik 32******01"),
        ("nik 3201010100010001", "nik 3201010100010001"),
        ("nik 3201010132010001", "nik 3201010132010001"),
        ("nik 3201010140010001", "nik 3201010140010001"),
        ("nik 3201010172010001", "nik 3201010172010001"),
        ("nik 3201010199010001", "nik 3201010199010001"),
        ("3201010101010001x", "3201010101010001x"),
        ("x3201010101010001", "x32******01"),
        ("93201010101010001", "932******01"),
        ("3201010101010001 and 3201010101010001x", "32******01 and 32******01x"),
        # \d takes any decimal digit, [04] only the ASCII ones
        ("nik \u0663\u0662\u0660\u0661\u0660\u0661\u0660\u0661\u0660\u0661\u0660\u0661\u0660\u0660\u0660\u0661",
         "nik \u0663\u0662\u0660\u0661\u0660\u0661\u0660\u0661\u0660\u0661\u0660\u0661\u0660\u0660\u0660\u0661"),
        ("nik \u0663\u0662\u0660\u0661\u0660\u0661\u0660\u066101\u0660\u0661\u0660\u0660\u0660\u0661",
         "nik \u0663\u0662******\u0660\u0661"),
        # NPWP: 99.999.999.9-999.999
        ("npwp 12.345.678.9-012.345 end", "npwp 12.***.***.45 end"),
        ("npwp 12.345.678.9-012.3456", "npwp 12.345.678.9-012.3456"),
        # phone numbers without separators, then with them
        ("call 081234567890", "call 0812******7890"),
        ("call 0812345678", "call 0812******5678"),
        ("call +6281234567890", "call +628******7890"),
        ("call 6281234567890.", "call 6281******7890."),
        ("call +62 8123-4567-8901", "call +62 ******8901"),
        ("call 0812 3456 7890", "call 0812******7890"),
        ("call x081234567890", "call x081234567890"),
        ("call _081234567890", "call _081234567890"),
        ("call 5081234567890", "call 5081234567890"),
        ("call 0801234567890", "call 0801234567890"),
        # e-mail addresses
        ("mail john.doe@example.com now", "mail jo******om now"),
        ("mail a@example.com", "mail a@******om"),
        ("mail a+b%c@sub.example.co.id", "mail a+******id"),
        ("mail user@localhost", "mail user@localhost"),
        # several kinds in one line, each masked by its own pass
        ("3201010101010001 / 12.345.678.9-012.345 / 081234567890 / ab@cd.io",
         "32******01 / 12.***.***.45 / 0812******7890 / ab******io"),
        ("nothing personal here, 42 items", "nothing personal here, 42 items"),
        ("", ""),
    ],
)
def test_masks_each_kind(line, masked):
    handler = RegexLoggerHandler(True)
    assert handler.process_message_using_regex(line) == masked
    assert pii_reference.RegexLoggerHandler(True).process_message_using_regex(line) == masked


def test_patterns_and_class():
    assert issubclass(RegexLoggerHandler, logging.Handler)
    assert RegexLoggerHandler.REGEX_KTP.pattern == r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])"
    assert RegexLoggerHandler.REGEX_NPWP.pattern == r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)"
    assert [p.pattern for p in RegexLoggerHandler.REGEX_PHONE_NUMBER] == [
        p.pattern for p in pii_reference.RegexLoggerHandler.REGEX_PHONE_NUMBER
    ]
    assert RegexLoggerHandler.REGEX_EMAIL_ADDRESS.pattern == r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"
    assert all(isinstance(p, re.Pattern) and p.flags == re.UNICODE for p in
               [RegexLoggerHandler.REGEX_KTP, RegexLoggerHandler.REGEX_NPWP, RegexLoggerHandler.REGEX_EMAIL_ADDRESS,
                *RegexLoggerHandler.REGEX_PHONE_NUMBER])
    handler = RegexLoggerHandler()
    assert handler.level == logging.NOTSET and handler.formatter is None and handler.filters == []
    assert handler.pii_regex_process_enabled is False
    assert [name for name in vars(RegexLoggerHandler) if callable(getattr(RegexLoggerHandler, name))
            and name in vars(RegexLoggerHandler) and not name.startswith("__") or name == "__init__"] == [
        "__init__", "process_message_using_regex", "mask_ktp_number", "mask_npwp_number", "mask_phone_number",
        "mask_email_address", "emit",
    ]
    assert module.__doc__.startswith("Logger handler for regex-based preprocessing.")
    assert sys.modules["vexa_core.logger"].__doc__ == "Logger Modules."


def test_switch_off_leaves_the_record_untouched(logger):
    init_regex_pii_logging_handler(logger.name)
    logger.addHandler(logger.keeper)
    logger.info("mail %s", "ab@cd.io")
    assert logger.seen == [("mail ab@cd.io", ("ab@cd.io",))]


def test_switch_is_read_at_every_record(logger):
    handler = RegexLoggerHandler(0)
    logger.addHandler(handler)
    logger.addHandler(logger.keeper)
    logger.info("ab@cd.io")
    handler.pii_regex_process_enabled = "yes"
    logger.info("ab@cd.io")
    assert [text for text, _ in logger.seen] == ["ab@cd.io", "ab******io"]


def test_record_is_masked_after_merging_for_later_handlers_only(logger):
    before = []
    early = logging.Handler()
    early.emit = lambda r: before.append(r.getMessage())
    logger.addHandler(early)
    init_regex_pii_logging_handler(logger.name, True)
    logger.addHandler(logger.keeper)
    logger.warning("user %s phone %s at 100%%", "ab@cd.io", "081234567890")
    assert before == ["user ab@cd.io phone 081234567890 at 100%"]
    assert logger.seen == [("user ab******io phone 0812******7890 at 100%", ())]


def test_installed_twice_the_second_works_on_masked_text(logger):
    init_regex_pii_logging_handler(logger.name, True)
    init_regex_pii_logging_handler(logger.name, True)
    logger.addHandler(logger.keeper)
    assert [type(h) for h in logger.handlers[:2]] == [RegexLoggerHandler, RegexLoggerHandler]
    logger.info("x %s", "3201010101010001")
    assert logger.seen == [("x 32******01", ())]


def test_only_msg_and_args_change():
    handler = RegexLoggerHandler(True)
    try:
        raise ValueError("boom")
    except ValueError:
        r = logging.LogRecord("n", logging.ERROR, "p", 3, "%s", ("ab@cd.io",), sys.exc_info(), "f", "stack")
    r.extra = "keep"
    before = dict(vars(r))
    handler.handle(r)
    after = dict(vars(r))
    assert after.pop("msg") == "ab******io" and after.pop("args") == ()
    del before["msg"], before["args"]
    assert after == before


class Recording(RegexLoggerHandler):
    def handleError(self, record):
        self.errors.append((sys.exception(), record))


def test_a_record_that_cannot_be_merged_goes_to_the_error_hook(logger):
    handler = Recording(True)
    handler.errors = []
    logger.addHandler(handler)
    logger.info("count %d", "many")  # returns normally
    [(error, r)] = handler.errors
    assert isinstance(error, TypeError) and r.msg == "count %d" and r.args == ("many",)


def test_the_platform_error_hook_prints_and_the_call_returns(logger, capsys):
    logger.addHandler(RegexLoggerHandler(True))
    logger.info("count %d", "many")
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "TypeError" in err


def test_inner_calls_go_through_the_instance():
    class Custom(RegexLoggerHandler):
        def mask_email_address(self, email_address):
            return email_address.upper()

    handler = Custom(True)
    handler.REGEX_KTP = re.compile(r"(secret)()")
    handler.REGEX_PHONE_NUMBER = [re.compile(r"\d{3}")]
    assert handler.process_message_using_regex("a secret 12345 ab@cd.io") == "A SE******ET 123******12345 AB@CD.IO"


def test_record_class_with_its_own_get_message():
    class Shouting(logging.LogRecord):
        def getMessage(self):
            return super().getMessage().upper()

    r = Shouting("n", logging.INFO, "p", 1, "mail %s", ("ab@cd.io",), None)
    RegexLoggerHandler(True).handle(r)
    assert r.msg == "MAIL AB******IO"


@pytest.mark.parametrize("method", ["mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address",
                                    "process_message_using_regex"])
def test_masking_something_that_is_not_text_raises_the_pattern_error(method):
    with pytest.raises(TypeError):
        getattr(RegexLoggerHandler(), method)(12)


def generated_lines(count, seed):
    """Log lines built from the pieces the patterns look for, near misses included."""
    rng = random.Random(seed)
    digits = "0123456789" * 12 + "\u0660\u0661\u0662\u0663\u06f5\uff10\uff11\u0966\u00b2\u2460\U0001d7d8\U0001d7d9"
    pieces = [
        lambda: "".join(rng.choice(digits) for _ in range(rng.randint(1, 20))),
        lambda: "".join(rng.choice("0123456789") for _ in range(rng.randint(8, 18))),
        lambda: f"32{rng.randint(0, 99999999):08d}"[:8] + rng.choice(["01", "29", "31", "45", "70", "72", "00"])
        + f"{rng.randint(0, 999999):06d}",
        lambda: rng.choice(["", "+62", "62", "0", "+6"]) + rng.choice(["", " ", "\u00a0"]) + rng.choice(
            ["81", "21", "35", "37", "79", "99", "89"]) + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 11))),
        lambda: rng.choice(["-", " ", "\t", "", "."]).join(
            "".join(rng.choice("0123456789") for _ in range(rng.randint(2, 5))) for _ in range(rng.randint(1, 4))),
        lambda: " " + rng.choice(["+62", "62", "0", "+62 ", "0 "]) + rng.choice(["81", "21", "36", "59", "70", "98", "80"])
        + "".join(rng.choice(digits) for _ in range(rng.randint(0, 2)))
        + rng.choice(["-", " ", "\t", "\u2003", ""]) + "".join(rng.choice(digits) for _ in range(rng.randint(2, 5)))
        + rng.choice(["-", " ", "", "_"]) + "".join(rng.choice(digits) for _ in range(rng.randint(2, 5))),
        lambda: " " + rng.choice(["+62", "62", "0"]) + rng.choice(["81", "22", "31", "35", "77", "90"])
        + "".join(rng.choice("0123456789") for _ in range(rng.randint(5, 12))),
        lambda: "{}.{}.{}.{}-{}.{}".format(*(rng.randint(10 ** (n - 1), 10 ** n - 1) for n in (2, 3, 3, 1, 3, 3))),
        lambda: rng.choice(["ab", "a", "john.doe", "x_y", "%+"]) + "@" + rng.choice(["cd.io", "ex-ample.co.id", "h", "a.b"]),
        lambda: rng.choice(["user ", "phone:", "id=", "x", "_", "é", "\n", ", ", "-", "@", "."]),
    ]
    for _ in range(count):
        yield "".join(rng.choice(pieces)() for _ in range(rng.randint(1, 12)))


@pytest.mark.parametrize("seed", range(4))
def test_equal_to_plain_python_on_generated_lines(seed):
    native, python = RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)
    methods = ["mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address",
               "process_message_using_regex"]
    patterns = [python.REGEX_KTP, python.REGEX_NPWP, *python.REGEX_PHONE_NUMBER, python.REGEX_EMAIL_ADDRESS]
    hits = [0] * len(patterns)
    for line in generated_lines(3000, seed):
        for name in methods:
            assert getattr(native, name)(line) == getattr(python, name)(line), (name, line)
        for i, pattern in enumerate(patterns):
            hits[i] += pattern.search(line) is not None
    assert min(hits) > 30, hits  # the lines do exercise every pattern


def test_text_subclass_is_masked_as_python_masks_it():
    class Text(str):
        pass

    line = Text("mail ab@cd.io and 081234567890")
    assert RegexLoggerHandler().process_message_using_regex(line) == "mail ab******io and 0812******7890"
    plain = Text("nothing here")
    assert RegexLoggerHandler().process_message_using_regex(plain) is plain


def test_base_initialiser_follows_the_instance_mro():
    order = []

    class Mixin:
        def __init__(self):
            order.append("mixin")
            super().__init__(True)

    class Handler(Mixin, RegexLoggerHandler):
        def __init__(self):
            order.append("handler")
            super().__init__()

    handler = Handler()
    assert order == ["handler", "mixin"]
    assert handler.pii_regex_process_enabled is True and handler.lock is not None and handler.level == 0
    with pytest.raises(TypeError, match=r"obj \(instance of object\) is not an instance or subtype of type \(RegexLoggerHandler\)"):
        RegexLoggerHandler.__init__(object())
