"""The HTTP-client instrumentor's wrappers against plain-Python wrappers of the
same rules (reference/http_reference.py), in one run: the wrappers alone around
stand-in connection methods, and whole requests to a local server.

    python -m bench.http_client
"""

import http.client
import http.server
import statistics
import threading
from functools import partial

from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

from bench.timing import Table, per_call
from reference import http_reference as python
from vexa_core.telemetry.opentelemetry.instrument import http as native

REPEAT = 15


class Discard(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS


class Response:
    status = 200

    def getheader(self, name, default=None):
        return "5" if name == "Content-Length" else default

    def getheaders(self):
        return [("Content-Length", "5"), ("Content-Type", "text/plain")]


RESPONSE = Response()


def sent(*args, **kwargs):
    return None


def received(*args, **kwargs):
    return RESPONSE


def failing(*args, **kwargs):
    raise ConnectionRefusedError(111, "Connection refused")


def round_trip(module, ctx, connection, request=sent, target="/items?page=2", headers=None):
    traced_request = module._create_request_wrapper(ctx)
    traced_getresponse = module._create_getresponse_wrapper(ctx)
    headers = headers or {"Accept": "text/plain"}

    def run():
        traced_request(request, connection, ("GET", target, None, headers), {})
        traced_getresponse(received, connection, (), {})

    return run


def refused(module, ctx, connection, target="/"):
    traced_request = module._create_request_wrapper(ctx)

    def run():
        try:
            traced_request(failing, connection, ("GET", target), {})
        except ConnectionRefusedError:
            pass

    return run


class Server(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"hello")

    def log_message(self, *args):
        pass


def main():
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(Discard()))
    tracer = provider.get_tracer("bench")
    hooks = (lambda span, info: None, lambda span, info: None)
    connection = http.client.HTTPConnection("example.com", 8080)
    table = Table("HTTP-client wrappers", columns=("C++", "Python", "Python/C++"))
    measure = partial(table.compare, check=False, rounds=REPEAT, seconds=0.05)
    for label, request_hook, response_hook in [("request + getresponse", None, None),
                                                ("request + getresponse, with hooks", *hooks)]:
        n_ctx = native.InstrumentationContext(tracer, request_hook, response_hook)
        p_ctx = python.InstrumentationContext(tracer, request_hook, response_hook)
        measure(label, round_trip(native, n_ctx, connection), round_trip(python, p_ctx, connection))
    n_ctx = native.InstrumentationContext(tracer, None, None)
    p_ctx = python.InstrumentationContext(tracer, None, None)
    for label, target in [("request + getresponse, query secrets", "/items?page=2&api_key=k1&access_token=t2"),
                          ("request + getresponse, password with '?'", "http://alice:S3c?retPW@example.com/q?sig=3"),
                          ("request + getresponse, path, ';' and fragment secrets",
                           "/cart;jsessionid=S1/items?page=2;token=t2#access_token=a3&state=x"),
                          ("request + getresponse, port and a later '@'",
                           "http://api.example.com:8080/search?email=ada@example.com&filter[name]=x")]:
        measure(label, round_trip(native, n_ctx, connection, target=target),
                round_trip(python, p_ctx, connection, target=target))
    measure("request + getresponse, host 'Traceparent' header",
            round_trip(native, n_ctx, connection, headers={"Accept": "text/plain", "Traceparent": "00-1-2-01"}),
            round_trip(python, p_ctx, connection, headers={"Accept": "text/plain", "Traceparent": "00-1-2-01"}))
    measure("request refused (error path)", refused(native, n_ctx, connection), refused(python, p_ctx, connection))
    target = "http://alice:S3c?retPW@example.com/q?sig=3"
    measure("request refused, password in the URL (error path)", refused(native, n_ctx, connection, target),
            refused(python, p_ctx, connection, target))
    untraced = http.client.HTTPConnection("example.com")
    n_resp = native._create_getresponse_wrapper(n_ctx)
    p_resp = python._create_getresponse_wrapper(p_ctx)
    measure("getresponse of an untraced request", lambda: n_resp(received, untraced, (), {}),
            lambda: p_resp(received, untraced, (), {}))
    for args in [("example.com", "/a"), ("example.com", "https://target/a")]:
        c = http.client.HTTPConnection(args[0], 8080)
        measure(f"_build_full_url({args[1]!r})", lambda c=c, u=args[1]: native._build_full_url(c, u),
                lambda c=c, u=args[1]: python._build_full_url(c, u))
    for headers in [None, {"A": "1"}, [("A", "1"), ("B", "2")]]:
        measure(f"_normalize_headers({headers!r})", lambda h=headers: native._normalize_headers(h),
                lambda h=headers: python._normalize_headers(h))
    span = tracer.start_span("s")
    measure("_set_request_span_attributes",
            lambda: native._set_request_span_attributes(span, "GET", "http://h:1/p?q#f", "http", connection),
            lambda: python._set_request_span_attributes(span, "GET", "http://h:1/p?q#f", "http", connection))
    measure("_set_response_span_attributes", lambda: native._set_response_span_attributes(span, RESPONSE),
            lambda: (python._set_response_attributes(span, RESPONSE), python._set_response_status(span, 200)))
    span.end()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    keep_alive = http.client.HTTPConnection("127.0.0.1", port)

    def whole_request():
        keep_alive.request("GET", "/")
        keep_alive.getresponse().read()

    import inspect

    import wrapt

    instrumentor = native.HTTPClientInstrumentor()
    native_times, python_times = [], []
    for _ in range(REPEAT):  # interleaved, as the lines above
        instrumentor.instrument(tracer_provider=provider)
        native_times.append(per_call(whole_request, 100))
        instrumentor.uninstrument()
        wrapt.wrap_function_wrapper("http.client", "HTTPConnection.request", python._create_request_wrapper(p_ctx))
        wrapt.wrap_function_wrapper("http.client", "HTTPConnection.getresponse",
                                    python._create_getresponse_wrapper(p_ctx))
        python_times.append(per_call(whole_request, 100))
        for name in ("request", "getresponse"):
            setattr(http.client.HTTPConnection, name, inspect.unwrap(getattr(http.client.HTTPConnection, name)))
    table.row("whole request to a local server (keep-alive)", statistics.median(native_times),
              statistics.median(python_times))
    server.shutdown()


if __name__ == "__main__":
    main()
