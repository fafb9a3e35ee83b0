import contextlib
import gc
import inspect
import json
import logging
import socket
import sys
import time
import warnings

import pytest
import requests

from vexa_core.logger import ner_pii_logger_handler as module
from vexa_core.logger.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

ENTITIES = ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]
TIME_OUT = 3  # seconds: the handler's time-out on a whole request
# Seconds: a logging call that ends at the time-out ends within this bound, with a
# margin for a loaded machine; every stalled stand-in service would keep the call
# far longer (tests/logger/conftest.py: STALL_SECONDS).
BOUND = 5 * TIME_OUT


def kept(record):
    """What the `logger` fixture keeps of a record: the message as the handler left it
    (arguments not merged), and the arguments."""
    return record.msg, record.args


def test_class_and_module():
    assert issubclass(NerLoggerHandler, logging.Handler)
    assert str(inspect.signature(NerLoggerHandler)) == (
        "(api_url: str, api_field: str, pii_ner_process_enabled: bool = False)"
    )
    assert str(inspect.signature(init_ner_pii_logging_handler)) == (
        "(logger_name: str, api_url: str, api_field: str, pii_ner_process_enabled: bool = False) -> None"
    )
    handler = NerLoggerHandler("u", "f")
    assert (handler.api_url, handler.api_field, handler.pii_ner_process_enabled) == ("u", "f", False)
    assert handler.level == logging.NOTSET and handler.formatter is None and handler.filters == []
    assert module.__doc__.startswith("Logger handler for NER preprocessing.")


def test_request_body_and_the_field_taken_from_the_answer(ner, logger):
    init_ner_pii_logging_handler(logger.name, f"{ner.url}/object", "masked", True)
    logger.addHandler(logger.keeper)
    logger.info("user %s said %s", "ann", "secret")
    assert logger.seen == [("user ann said ******", ())]
    [request] = ner.requests
    assert request["path"] == "/object"
    assert request["headers"]["Content-Type"] == "application/json"
    assert json.loads(request["body"]) == {"text": "user ann said secret", "entities": ENTITIES}
    assert list(json.loads(request["body"])) == ["text", "entities"]


@pytest.mark.parametrize(
    "path, field, result",
    [
        ("/object", "masked", "a ******"),
        ("/object", "score", 1),
        ("/missing", "masked", "a secret"),
        ("/number", "masked", 42),
        ("/array", "masked", "a secret"),
        ("/error", "masked", "a secret"),
        ("/not-json", "masked", "a secret"),
    ],
)
def test_answers(ner, path, field, result):
    assert NerLoggerHandler(ner.url + path, field, True).process_message_using_ner("a secret") == result


def test_service_down_keeps_the_merged_text(closed_port, logger):
    logger.addHandler(NerLoggerHandler(f"http://127.0.0.1:{closed_port}/ner", "masked", True))
    logger.addHandler(logger.keeper)
    logger.info("mail %s", "ab@cd.io")
    assert logger.seen == [("mail ab@cd.io", ())]


@pytest.mark.parametrize("url", ["not a url", "ftp://127.0.0.1/x", "http://"])
def test_unusable_url_keeps_the_text(url):
    assert NerLoggerHandler(url, "masked", True).process_message_using_ner("text") == "text"


def test_slow_service_gives_up_at_the_time_out(ner, logger):
    logger.addHandler(NerLoggerHandler(f"{ner.url}/slow", "masked", True))
    logger.addHandler(logger.keeper)
    start = time.monotonic()
    logger.info("mail %s", "ab@cd.io")
    elapsed = time.monotonic() - start
    assert logger.seen == [("mail ab@cd.io", ())]
    assert TIME_OUT - 0.5 < elapsed < BOUND


@pytest.mark.parametrize("enabled, url", [(False, "object"), (0, "object"), (True, ""), (True, None)])
def test_idle_handler_sends_nothing_and_changes_nothing(ner, logger, enabled, url):
    logger.addHandler(NerLoggerHandler(url and f"{ner.url}/{url}", "masked", enabled))
    logger.addHandler(logger.keeper)
    logger.info("a %s", "secret")
    assert logger.seen == [("a %s", ("secret",))]
    assert ner.requests == []


def test_settings_are_read_at_every_record(ner, logger):
    handler = NerLoggerHandler(f"{ner.url}/object", "masked")
    logger.addHandler(handler)
    logger.addHandler(logger.keeper)
    logger.info("secret")
    handler.pii_ner_process_enabled = True
    logger.info("secret")
    handler.api_url = f"{ner.url}/missing"
    logger.info("secret")
    assert [m for m, _ in logger.seen] == ["secret", "******", "secret"]
    assert [r["path"] for r in ner.requests] == ["/object", "/missing"]


def test_other_errors_reach_the_logging_call(ner, logger):
    logger.addHandler(NerLoggerHandler(f"{ner.url}/object", ["unhashable"], True))
    with pytest.raises(TypeError):
        logger.info("text")


def test_bad_arguments_go_to_the_error_hook(ner, logger):
    class Recording(NerLoggerHandler):
        def handleError(self, record):
            errors.append(sys.exception())

    errors = []
    logger.addHandler(Recording(f"{ner.url}/object", "masked", True))
    logger.info("count %d", "many")  # returns normally
    assert [type(e) for e in errors] == [TypeError]
    assert ner.requests == []


def test_overrides_take_effect(ner):
    class Custom(NerLoggerHandler):
        def process_message_using_ner(self, message):
            return "custom:" + super().process_message_using_ner(message)

    handler = Custom(f"{ner.url}/object", "masked", True)
    record = logging.LogRecord("n", logging.INFO, "p", 1, "a %s", ("secret",), None)
    handler.handle(record)
    assert (record.msg, record.args) == ("custom:a ******", ())


def test_requests_session_is_read_at_every_call(monkeypatch):
    """The request goes through a session of its own, as requests.post would make
    it, with a transport adapter of the handler's for both schemes; the session is
    closed after the request."""
    calls, closed = [], []

    class Session(requests.Session):
        def post(self, *args, **kwargs):
            calls.append((self, args, kwargs))
            raise requests.exceptions.ConnectionError("down")

        def close(self):
            closed.append(self)
            super().close()

    monkeypatch.setattr(requests, "Session", Session)
    assert NerLoggerHandler("http://svc/ner", "masked", True).process_message_using_ner("t") == "t"
    [(session, args, kwargs)] = calls
    assert args == ("http://svc/ner",) and list(kwargs) == ["json", "timeout"]
    assert kwargs["json"] == {"text": "t", "entities": ENTITIES} and kwargs["timeout"] == TIME_OUT
    adapter = session.get_adapter("http://svc/ner")
    assert isinstance(adapter, requests.adapters.HTTPAdapter) and type(adapter) is not requests.adapters.HTTPAdapter
    assert session.get_adapter("https://svc/ner") is adapter
    assert closed == [session]


@pytest.fixture
def time_outs(monkeypatch):
    """The time-outs given to the sockets of the handler's requests (of the library's
    socket classes), in the order they were set, whoever set them."""
    seen, settimeout = [], socket.socket.settimeout

    def recording(sock, seconds):
        if type(sock).__module__.startswith("vexa_core"):
            seen.append(seconds)
        return settimeout(sock, seconds)

    monkeypatch.setattr(socket.socket, "settimeout", recording)
    return seen


@pytest.mark.parametrize("path", ["/one-byte-a-second", "/late-then-silent", "/redirect-each-second"])
def test_the_whole_request_ends_within_the_time_out(ner, logger, time_outs, path):
    """Each read on the socket returns in time, but the answer as a whole does not
    (it would take the service a minute or more): the logging call gives up at the
    time-out and keeps the merged text. Each service sends a part of its answer a
    second after the request or later: a read that waits once that part has come
    waits at most for the time left, not for a time-out of its own."""
    logger.addHandler(NerLoggerHandler(ner.url + path, "masked", True))
    logger.addHandler(logger.keeper)
    start = time.monotonic()
    logger.info("mail %s", "ab@cd.io")
    elapsed = time.monotonic() - start
    assert logger.seen == [("mail ab@cd.io", ())]
    assert elapsed < BOUND
    assert max(time_outs) <= TIME_OUT and min(time_outs) <= TIME_OUT - 1, time_outs


@pytest.mark.parametrize("path", ["/deep", "/big-number", "/bad-redirect", "/undecodable-redirect", "/not-gzip"])
def test_nothing_the_service_sends_raises_out_of_a_logging_call(ner, logger, path):
    logger.addHandler(NerLoggerHandler(ner.url + path, "masked", True))
    logger.addHandler(logger.keeper)
    logger.info("a %s", "secret")  # returns normally
    assert logger.seen == [("a secret", ())]


@pytest.mark.parametrize("path", ["/gzip", "/chunked", "/moved"])
def test_answers_read_in_pieces(ner, path):
    """Compressed, chunked and redirected answers still arrive whole."""
    assert NerLoggerHandler(ner.url + path, "masked", True).process_message_using_ner("a secret") == "a ******"


@contextlib.contextmanager
def no_socket_left_open():
    """Fails when the block leaves a socket for the garbage collector to close."""
    gc.collect()  # what earlier tests left behind is not this block's
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []


def timed_logging_call(logger):
    """Logs one record with personal data; the seconds the call took. The call must
    leave no socket open."""
    with no_socket_left_open():
        start = time.monotonic()
        logger.info("mail %s", "ab@cd.io")
        return time.monotonic() - start


def test_the_answer_leaves_no_connection_open(ner):
    handler = NerLoggerHandler(f"{ner.url}/object", "masked", True)
    with no_socket_left_open():
        for _ in range(3):
            assert handler.process_message_using_ner("a secret") == "a ******"


@pytest.fixture
def route(request):
    """The stand-in service by the route that the test names: "http", "https" (with
    the test authority trusted) or "proxy" (plain HTTP through a forwarding proxy).
    Returns the service's URL and its list of requests."""
    service = request.getfixturevalue({"http": "ner", "https": "ner_tls", "proxy": "ner"}[request.param])
    return (request.getfixturevalue("through_proxy") if request.param == "proxy" else service.url), service.requests


@pytest.mark.parametrize("route", ["https", "proxy"], indirect=True)
@pytest.mark.parametrize("path", ["/object", "/chunked", "/moved"])
def test_answers_over_tls_and_through_a_proxy(route, path):
    url, requests_seen = route
    assert NerLoggerHandler(url + path, "masked", True).process_message_using_ner("a secret") == "a ******"
    assert requests_seen[0]["path"] == path


@pytest.mark.parametrize(
    "route, path",
    [
        ("http", "/drip-status-line"),
        ("http", "/drip-header"),
        ("http", "/drip-chunk-size"),
        ("https", "/drip-status-line"),
        ("proxy", "/drip-status-line"),
    ],
    indirect=["route"],
)
def test_a_line_sent_a_byte_at_a_time_ends_at_the_time_out(route, logger, path):
    """Each byte of the line comes in time for the read waiting for it, the line as
    a whole does not: the logging call gives up at the time-out, keeps the merged
    text and closes its connection. The next call has a time-out of its own."""
    url, requests_seen = route
    handler = NerLoggerHandler(url + path, "masked", True)
    logger.addHandler(handler)
    logger.addHandler(logger.keeper)
    elapsed = timed_logging_call(logger)
    assert logger.seen == [("mail ab@cd.io", ())]
    assert [r["path"] for r in requests_seen] == [path]
    assert TIME_OUT - 0.5 < elapsed < BOUND
    handler.api_url = url + "/object"
    logger.info("a %s", "secret")
    assert logger.seen[-1] == ("a ******", ())


def test_a_handshake_sent_a_byte_at_a_time_ends_at_the_time_out(dripped_handshake, trust_test_authority, logger):
    logger.addHandler(NerLoggerHandler(dripped_handshake + "/ner", "masked", True))
    logger.addHandler(logger.keeper)
    elapsed = timed_logging_call(logger)
    assert logger.seen == [("mail ab@cd.io", ())]
    assert TIME_OUT - 0.5 < elapsed < BOUND


def test_a_handler_reached_during_the_request_keeps_to_its_time_out(ner, logger):
    """Six handlers on the HTTP client's own logger mask, one after another, the
    client's record of the answer, each with a service that never answers in time.
    The first handler's request ends at the logging call's deadline; the others
    start after it has passed, and send nothing: a request made during another one
    keeps to the earlier deadline, and the logging call ends at its time-out (six
    requests with a time-out of their own would take 18 s)."""
    client = logging.getLogger("urllib3.connectionpool")
    answer_line = '"POST /object HTTP/1.1" 200'
    inner = [NerLoggerHandler(f"{ner.url}/slow", "masked", True) for _ in range(6)]
    for handler in inner:
        handler.addFilter(lambda record: answer_line in record.getMessage())
    inner_seen = []
    keeper = logging.Handler()
    keeper.emit = lambda r: inner_seen.append(r.getMessage())
    saved = client.level, client.propagate
    client.setLevel(logging.DEBUG)
    client.propagate = False
    for handler in [*inner, keeper]:
        client.addHandler(handler)
    try:
        logger.addHandler(NerLoggerHandler(f"{ner.url}/object", "masked", True))
        start = time.monotonic()
        logger.info("a %s", "secret")
        elapsed = time.monotonic() - start
    finally:
        for handler in [*inner, keeper]:
            client.removeHandler(handler)
        client.setLevel(saved[0])
        client.propagate = saved[1]
    assert [r["path"] for r in ner.requests] == ["/object", "/slow"]
    assert any(answer_line in line for line in inner_seen)  # left unmasked
    assert elapsed < BOUND


def test_client_logs_on_the_root_logger_do_not_reenter(ner, run_python):
    """With the handler on the root logger and DEBUG on, the HTTP client's own
    records reach it while it waits for the service: one logging call, one request."""
    process = run_python(f"""
        import logging, sys
        from vexa_core.logger.ner_pii_logger_handler import init_ner_pii_logging_handler
        root = logging.getLogger()
        root.setLevel(logging.DEBUG)
        init_ner_pii_logging_handler("", "{ner.url}/object", "masked", True)
        out = logging.StreamHandler(sys.stdout)
        out.setFormatter(logging.Formatter("%(name)s|%(message)s"))
        root.addHandler(out)
        logging.getLogger("app").info("a %s", "secret")
    """)
    lines = process.stdout.splitlines()
    assert "app|a ******" in lines
    assert any(line.startswith("urllib3") for line in lines)
    assert [r["path"] for r in ner.requests] == ["/object"]


def test_each_thread_is_guarded_on_its_own(ner, logger):
    import threading

    handler = NerLoggerHandler(f"{ner.url}/object", "masked", True)
    logger.addHandler(handler)
    records = [logging.LogRecord("n", logging.INFO, "p", 1, f"secret {i}", None, None) for i in range(8)]
    threads = [threading.Thread(target=handler.handle, args=(r,)) for r in records]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.msg for r in records) == [f"****** {i}" for i in range(8)]
    assert len(ner.requests) == 8
