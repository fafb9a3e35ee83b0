import logging
import random
import re
import sys
import threading
import time

import pytest

from reference import pii_reference
from vexa_core.logger import regex_pii_logger_handler as module
from vexa_core.logger.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler


def record(msg, *args):
    return logging.LogRecord("test", logging.INFO, __file__, 1, msg, args or None, None)


def kept(record):
    """What the `logger` fixture keeps of a record: the merged message, and the arguments."""
    return record.getMessage(), record.args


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
    assert module.__doc__.startswith("Logger handler for regex-based preprocessing.")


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


# ---------------------------------------------------------------- a host's pattern objects


class Matches(list):
    pass


class BackwardMatches(list):
    def __iter__(self):
        return iter(list.__getitem__(self, slice(None, None, -1)))


class OnlyIterable:
    def __init__(self, found):
        self.found = found

    def __iter__(self):
        return iter(self.found)


class OldSequence:
    """Iterable through `__getitem__` alone, as `for` allows."""

    def __init__(self, found):
        self.found = found

    def __getitem__(self, index):
        return self.found[index]


SHAPES = {
    "list": list,
    "tuple": tuple,
    "iterator": iter,
    "generator": lambda found: (match for match in found),
    "list subclass": Matches,
    "list subclass iterating backwards": BackwardMatches,
    "iterable": OnlyIterable,
    "sequence by __getitem__": OldSequence,
    "dict": dict.fromkeys,
}


class HostPattern:
    """A host's pattern object: the matches of a real pattern, in the shape the host chose."""

    def __init__(self, pattern, shape, item=lambda match: match):
        self.pattern, self.shape, self.item = pattern, shape, item

    def findall(self, text):
        return self.shape([self.item(match) for match in self.pattern.findall(text)])


LINE = ("nik 3201010101010001 and 3201010101010001x, npwp 12.345.678.9-012.345, call 081234567890 or "
        "+62 812-3456-7890, mail ab@cd.io, x@a.com.y@b.org and ab@cd.io again")
ATTRIBUTES = {"REGEX_KTP": "mask_ktp_number", "REGEX_NPWP": "mask_npwp_number", "REGEX_EMAIL_ADDRESS": "mask_email_address"}


def host_handlers(install):
    """The library's handler and the plain-Python one, each set up by `install`, on an
    instance or through a subclass."""
    handlers = []
    for base in (RegexLoggerHandler, pii_reference.RegexLoggerHandler):
        on_instance = base(True)
        install(on_instance)
        subclass = type("Host", (base,), {})
        install(subclass)
        handlers.append((on_instance, subclass(True)))
    return handlers


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("attribute", ATTRIBUTES)
def test_findall_results_are_iterated_as_python_iterates_them(attribute, shape):
    def install(target):
        pattern = getattr(pii_reference.RegexLoggerHandler, attribute)
        setattr(target, attribute, HostPattern(pattern, SHAPES[shape]))

    (native, native_sub), (python, python_sub) = host_handlers(install)
    method = ATTRIBUTES[attribute]
    expected = getattr(python, method)(LINE)
    assert expected != LINE
    assert getattr(native, method)(LINE) == getattr(native_sub, method)(LINE) == expected
    assert getattr(python_sub, method)(LINE) == expected
    assert native.process_message_using_regex(LINE) == python.process_message_using_regex(LINE)


@pytest.mark.parametrize("shape", SHAPES)
def test_phone_patterns_and_their_results_in_any_iterable(shape):
    def install(target):
        patterns = pii_reference.RegexLoggerHandler.REGEX_PHONE_NUMBER
        target.REGEX_PHONE_NUMBER = SHAPES[shape]([HostPattern(p, SHAPES[shape]) for p in patterns])

    (native, native_sub), (python, python_sub) = host_handlers(install)
    if shape in ("iterator", "generator"):  # spent by the first pass, as in Python
        assert native.mask_phone_number(LINE) == python.mask_phone_number(LINE) != LINE
        assert native.mask_phone_number(LINE) == python.mask_phone_number(LINE) == LINE
    else:
        assert native.mask_phone_number(LINE) == native_sub.mask_phone_number(LINE) == python.mask_phone_number(LINE)
        assert python_sub.mask_phone_number(LINE) == python.mask_phone_number(LINE) != LINE


class Groups:
    """A KTP match read by `match[0]` through `__getitem__` alone."""

    def __init__(self, groups):
        self.groups = groups

    def __getitem__(self, index):
        return self.groups[index]


@pytest.mark.parametrize("item", [tuple, list, Groups, lambda groups: {0: groups[0]}],
                         ids=["tuple", "list", "__getitem__", "dict"])
def test_ktp_matches_are_read_by_subscription(item):
    def install(target):
        target.REGEX_KTP = HostPattern(pii_reference.RegexLoggerHandler.REGEX_KTP, list, item)

    (native, _), (python, _) = host_handlers(install)
    assert native.mask_ktp_number(LINE) == python.mask_ktp_number(LINE) == LINE.replace("3201010101010001", "32******01")


@pytest.mark.parametrize("found, error", [(None, "'NoneType' object is not iterable"), (5, "'int' object is not iterable"),
                                          ([()], "tuple index out of range"), ([5], "'int' object is not subscriptable")])
def test_findall_results_that_python_refuses_are_refused_alike(found, error):
    class Refused:
        def findall(self, text):
            return found

    for handler in (RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)):
        handler.REGEX_KTP = Refused()
        with pytest.raises(TypeError if "range" not in error else IndexError, match=re.escape(error)):
            handler.mask_ktp_number(LINE)


def test_a_findall_list_that_changes_while_it_is_read():
    """Each value's slicing appends one more match to the list being iterated (up to a
    bound): Python's loop sees the new items, and so must the library's."""

    def install(target):
        found = []

        class Value(str):
            def __getitem__(self, index):
                if len(found) < 6:
                    found.append(Value("ab@cd.io"))
                return str.__getitem__(self, index)

        class Growing:
            def findall(self, text):
                found[:] = [Value(v) for v in pii_reference.RegexLoggerHandler.REGEX_EMAIL_ADDRESS.findall(text)]
                return found

        target.REGEX_EMAIL_ADDRESS = Growing()

    (native, _), (python, _) = host_handlers(install)
    line = "x@a.com.y@b.org"
    assert native.mask_email_address(line) == python.mask_email_address(line)


def test_the_library_patterns_under_other_attributes_keep_python_semantics():
    """A pattern in another method's place gives what that method makes of its matches:
    under REGEX_KTP, `match[0]` of the e-mail pattern's strings is their first character."""
    native, python = RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)
    for handler in (native, python):
        handler.REGEX_KTP = RegexLoggerHandler.REGEX_EMAIL_ADDRESS if handler is native else python.REGEX_EMAIL_ADDRESS
        handler.REGEX_EMAIL_ADDRESS = RegexLoggerHandler.REGEX_PHONE_NUMBER[0] if handler is native else python.REGEX_PHONE_NUMBER[0]
    line = "mail ab@cd.io, call 081234567890"
    assert native.mask_ktp_number(line) == python.mask_ktp_number(line) == line.replace("a", "a******a")
    assert native.mask_email_address(line) == python.mask_email_address(line)
    native.REGEX_NPWP = RegexLoggerHandler.REGEX_KTP
    python.REGEX_NPWP = pii_reference.RegexLoggerHandler.REGEX_KTP
    with pytest.raises(TypeError) as native_error:
        native.mask_npwp_number("nik 3201010101010001")
    with pytest.raises(TypeError) as python_error:
        python.mask_npwp_number("nik 3201010101010001")
    assert str(native_error.value) == str(python_error.value)


def progress_during(call, attempts=200):
    """How far another thread gets while one call of `call` runs: the first of
    `attempts` calls during which it gets anywhere, else 0. The switch interval is
    made far longer than the test, so the calling thread never has to hand the GIL
    over: the other thread moves only while a call has released it."""
    count, stop = [0], threading.Event()

    def tick():
        while not stop.is_set():
            count[0] += 1
            time.sleep(1e-6)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=tick)
    try:
        thread.start()
        for _ in range(attempts):
            before = count[0]
            call()
            if count[0] != before:
                return count[0] - before
        return 0
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        thread.join()


CLEAN = "all quiet on the server, nothing to report; "  # no digit, "-" or "@": every pass is skipped
LONG_CLEAN = CLEAN * 50_000


def ktp_method_with_a_phone_pattern():
    handler = RegexLoggerHandler(True)
    handler.REGEX_KTP = RegexLoggerHandler.REGEX_PHONE_NUMBER[1]  # pre-scanned, then left to `re`
    return handler.mask_ktp_number


GIL = {
    "a long clean line": (lambda: RegexLoggerHandler(True).process_message_using_regex, LONG_CLEAN, True),
    "a long line with an address": (lambda: RegexLoggerHandler(True).process_message_using_regex,
                                    LONG_CLEAN + "ab@cd.io", True),
    "a long clean line, a library pattern in another place": (ktp_method_with_a_phone_pattern, LONG_CLEAN, True),
    "a short line": (lambda: RegexLoggerHandler(True).process_message_using_regex, CLEAN * 90, False),
}


@pytest.mark.parametrize("method, line, released", GIL.values(), ids=GIL)
def test_long_lines_are_scanned_with_the_gil_released(method, line, released):
    mask = method()
    assert mask(line) == line.replace("ab@cd.io", "ab******io")
    moved = progress_during(lambda: mask(line))
    assert (moved > 0) is released, moved


class Recorded(str):
    """Text whose `replace` a host has made its own; the calls are kept."""

    calls = []

    def replace(self, old, new):
        Recorded.calls.append((old, new))
        return Recorded(str.replace(self, old, new))


@pytest.mark.parametrize("count", [3, 40])
def test_text_with_its_own_replace_is_masked_through_it(count):
    line = Recorded(" ".join(f"u{i % 7}@ex.io 08123456{i:04d}" for i in range(count)))
    results = []
    for handler in (RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)):
        Recorded.calls = []
        results.append((handler.process_message_using_regex(line), Recorded.calls))
    assert results[0] == results[1]
    assert len(results[0][1]) == 2 * count


# ---------------------------------------------------------------- equal to `re`, in linear time


def address_lines(count, seed):
    """Lines for the e-mail pattern: runs of local-part characters, several "@", adjacent
    and overlapping addresses, dots, characters outside ASCII."""
    rng = random.Random(seed)
    local = "abcXYZ019._%+-"
    pieces = [
        lambda: "".join(rng.choice(local) for _ in range(rng.randint(1, 12))),
        lambda: "@" * rng.randint(1, 2),
        lambda: "." + "".join(rng.choice("abcXY") for _ in range(rng.randint(1, 4))),
        lambda: "".join(rng.choice("ab.-9") for _ in range(rng.randint(1, 8))),
        lambda: rng.choice([" ", ",", "é", "\u00a0", "Ω", "\U0001f600", "*", "/", ":", "\n", "ａ"]),
        lambda: rng.choice(["ab@cd.io", "a@b.cc", "x@a.com.y@b.org", "ab@c.ab@c.ab", "c.ab@c.ab", "u.v@w.x.yz",
                            "a-b@c-d.ef", "ab@cd.iojo@ex.com"]),
    ]
    for _ in range(count):
        line = "".join(rng.choice(pieces)() for _ in range(rng.randint(1, 16)))
        yield line * rng.randint(1, 3) if rng.random() < 0.1 else line


# Pieces that, side by side, make lines with many matches of one kind: the same values
# again and again, values that overlap themselves, near misses.
DENSE = {
    "ktp": ["3201010101010001", "0101010101010101", "01", "3201", "1212121212121212", "32010171010100",
            "\u0663\u0662\u0660\u0661\u0660\u0661\u0660\u066101\u0660\u0661\u0660\u0660\u0660\u0661"],
    "npwp": ["12.345.678.9-012.312", "12.312.312.3-123.12", "11.111.111.1-111.111", "12.312.312.3-123.123",
             "12.", "-012.3"],
    "phone": ["0812345670812", "081234567", "0812", "6281", "+62812345678", "08120812081", "0812345678"],
    "phone separated": ["0812-3456-0812", "+62 812-3456-7890", "0812 3456 7890", "0812-0812-0812", "62812 0812 0812",
                        "0812-", "3456", "0812\u20033456\u20037890"],
    "email": ["ab@c.ab", "c.ab@c.ab", "x@a.com", "a.com.y@b.org", "ab", "@", ".ab", "ab@cd.io", "a@b.cc"],
}


def dense_lines(count, seed):
    rng = random.Random(seed)
    separators = ["", "", " ", " ", ",", "x", "-", "_", ".", "\u2003", "é"]
    for _ in range(count):
        pool = DENSE[rng.choice(list(DENSE))]
        yield "".join(rng.choice(pool) + rng.choice(separators) for _ in range(rng.randint(150, 300)))


METHODS = ["mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address",
           "process_message_using_regex"]


@pytest.mark.parametrize("seed", range(4))
def test_addresses_are_found_as_re_finds_them(seed):
    native, python = RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)
    masked = 0
    for line in address_lines(3000, seed):
        expected = python.mask_email_address(line)
        assert native.mask_email_address(line) == expected, line
        assert native.process_message_using_regex(line) == python.process_message_using_regex(line), line
        masked += expected != line
    assert masked > 1000


GENERATED = [pytest.param(generated_lines, seed, 3000, 1, 30, id=f"mixed-{seed}") for seed in range(4)] + [
    pytest.param(dense_lines, seed, 500, 33, 10, id=f"many matches-{seed}") for seed in range(3)]


@pytest.mark.parametrize("make, seed, count, matches, least", GENERATED)
def test_equal_to_plain_python_on_generated_lines(make, seed, count, matches, least):
    """Long lines with many matches are masked from where the replacements cut, not
    by replacing value after value: they must come out the same too."""
    native, python = RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)
    patterns = [python.REGEX_KTP, python.REGEX_NPWP, *python.REGEX_PHONE_NUMBER, python.REGEX_EMAIL_ADDRESS]
    hits = [0] * len(patterns)
    for line in make(count, seed):
        for name in METHODS:
            assert getattr(native, name)(line) == getattr(python, name)(line), (name, line)
        for i, pattern in enumerate(patterns):
            hits[i] += len(pattern.findall(line)) >= matches and (matches == 1 or len(line) >= 1000)
    assert min(hits) > least, hits  # the lines do exercise every pattern (that often)


@pytest.mark.parametrize(
    "line",
    [
        "x@a.com.y@b.org",  # the second address starts where the first one ends
        "ab@c.ab@c.ab@c.ab",  # the value overlaps itself: the middle occurrence stays
        "ab@cd.iojo@ex.com",
        "a" * 300 + "@",
        "a" * 300 + "@b.cc",
        "u" * 40 + "@" + "d." * 40 + "x",
        "-@-.ab .@.ab %@x.yz",
        "ab@c.ab " * 40 + "c.ab@c.ab " * 40,
        "0101010101010101" * 3 + " 0101010101010101",
        " ".join(["0812345670812"] * 40) + " 08123456708123456708",
    ],
)
def test_crafted_lines(line):
    native, python = RegexLoggerHandler(True), pii_reference.RegexLoggerHandler(True)
    for name in METHODS:
        assert getattr(native, name)(line) == getattr(python, name)(line), name

