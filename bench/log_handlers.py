"""The masking log handlers against plain-Python handlers of the same rules
(reference/pii_reference.py), in one run: records per second through `handle`, and
the handlers' own methods.

    python -m bench.log_handlers
"""

import logging
import socket
import subprocess
import sys
from functools import partial

from bench.timing import Table
from reference import pii_reference as python
from vexa_core.logger import ner_pii_logger_handler as native_ner
from vexa_core.logger import regex_pii_logger_handler as native_regex

REPEAT = 15

LINES = {
    "no personal data": "GET /api/v1/items?page=2 answered 200 in 35 ms for client 7f3a, cache hit ratio 0.93",
    "e-mail and phone": "sending receipt to john.doe@example.com, confirmed by SMS to 081234567890 at 10:42",
    "all four kinds": "user 3201010101010001 npwp 12.345.678.9-012.345 phone +62 812-3456-7890 mail ab@cd.io",
    "long, no personal data": "request trace " + " ".join(f"span-{i:04d} ok" for i in range(60)),
}


def table(title):
    """A table's rows, each timed as `Table.compare` times them (the outcomes unchecked)."""
    return partial(Table(title, width=44, columns=("C++", "Python", "ratio")).compare, check=False, rounds=REPEAT,
                   seconds=0.05)


def handle_loop(handler, text, args=()):
    record = logging.LogRecord("bench", logging.INFO, __file__, 1, text, args, None)

    def run():
        record.msg, record.args = text, args
        handler.handle(record)

    return run


def bench_regex():
    native, plain = native_regex.RegexLoggerHandler(True), python.RegexLoggerHandler(True)
    measure = table("regex handler: records through handle()")
    for label, line in LINES.items():
        assert native.process_message_using_regex(line) == plain.process_message_using_regex(line)
        measure(label, handle_loop(native, line), handle_loop(plain, line), per_second=True)
    measure("%-arguments merged", handle_loop(native, "mail %s id %d", ("ab@cd.io", 7)),
            handle_loop(plain, "mail %s id %d", ("ab@cd.io", 7)), per_second=True)
    off_native, off_plain = native_regex.RegexLoggerHandler(), python.RegexLoggerHandler()
    measure("switched off", handle_loop(off_native, LINES["all four kinds"]),
            handle_loop(off_plain, LINES["all four kinds"]), per_second=True)
    logging.raiseExceptions = False
    measure("bad %-arguments (error hook)", handle_loop(native, "count %d", ("x",)),
            handle_loop(plain, "count %d", ("x",)), per_second=True)
    logging.raiseExceptions = True

    measure = table("regex handler: methods")
    for method in ["process_message_using_regex", "mask_ktp_number", "mask_npwp_number", "mask_phone_number",
                   "mask_email_address"]:
        for label in ["no personal data", "all four kinds"]:
            line = LINES[label]
            n, p = getattr(native, method), getattr(plain, method)
            measure(f"{method} ({label})", lambda n=n, line=line: n(line), lambda p=p, line=line: p(line))
    measure("mask_ktp_number (not text: TypeError)", lambda: error_call(native.mask_ktp_number),
            lambda: error_call(plain.mask_ktp_number))
    measure("init_regex_pii_logging_handler", lambda: install(native_regex.init_regex_pii_logging_handler),
            lambda: install(plain_init_regex))


def error_call(method):
    try:
        method(12)
    except TypeError:
        pass


def plain_init_regex(logger_name, pii_regex_process_enabled=False):
    logging.getLogger(logger_name).addHandler(python.RegexLoggerHandler(pii_regex_process_enabled))


def plain_init_ner(logger_name, api_url, api_field, pii_ner_process_enabled=False):
    logging.getLogger(logger_name).addHandler(python.NerLoggerHandler(api_url, api_field, pii_ner_process_enabled))


def install(init, *args):
    init("bench.install", *args)
    logging.getLogger("bench.install").handlers.clear()


NER_SERVICE = """
import http.server, json, sys

class Ner(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        answer = json.dumps({"masked": body["text"].upper()}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ner)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def bench_ner():
    # The stand-in service runs in a process of its own, so that it does not share the GIL.
    service = subprocess.Popen([sys.executable, "-c", NER_SERVICE], stdout=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{service.stdout.readline().strip()}/ner"
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}/ner"
    line = LINES["e-mail and phone"]
    measure = table("NER handler")
    native, plain = native_ner.NerLoggerHandler(url, "masked", True), python.NerLoggerHandler(url, "masked", True)
    assert native.process_message_using_ner(line) == plain.process_message_using_ner(line) == line.upper()
    measure("records through handle(), service answers", handle_loop(native, line), handle_loop(plain, line),
            per_second=True)
    down_native = native_ner.NerLoggerHandler(closed, "masked", True)
    down_plain = python.NerLoggerHandler(closed, "masked", True)
    measure("records through handle(), service down", handle_loop(down_native, line), handle_loop(down_plain, line),
            per_second=True)
    off_native, off_plain = native_ner.NerLoggerHandler(url, "masked"), python.NerLoggerHandler(url, "masked")
    measure("records through handle(), switched off", handle_loop(off_native, line), handle_loop(off_plain, line),
            per_second=True)
    measure("process_message_using_ner", lambda: native.process_message_using_ner(line),
            lambda: plain.process_message_using_ner(line))
    measure("init_ner_pii_logging_handler", lambda: install(native_ner.init_ner_pii_logging_handler, url, "masked"),
            lambda: install(plain_init_ner, url, "masked"))
    service.terminate()
    service.wait()


if __name__ == "__main__":
    bench_regex()
    bench_ner()
