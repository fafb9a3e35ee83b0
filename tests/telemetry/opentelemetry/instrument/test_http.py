import dataclasses
import datetime
import gc
import http.client
import http.server
import inspect
import ipaddress
import logging
import random
import re
import socket
import ssl
import threading
import urllib.parse
import urllib.request

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from opentelemetry import propagate, trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode
from opentelemetry.trace.propagation.tracecontext import TraceContextTextMapPropagator

from vexa_core.telemetry.opentelemetry.instrument import http as module
from vexa_core.telemetry.opentelemetry.instrument.http import (
    HTTPClientInstrumentor,
    InstrumentationContext,
    RequestInfo,
    ResponseInfo,
)

ORIGINAL = {name: vars(http.client.HTTPConnection)[name] for name in ("request", "getresponse")}


class Server(http.server.BaseHTTPRequestHandler):
    """Answers GET /status/<code>, /length/<value> and anything else with 200 "hello"."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.seen.append((self.path, self.headers.items()))
        status, length, data = 200, None, b"hello"
        if self.path.startswith("/status/"):
            status = int(self.path.split("/")[2])
        if self.path.startswith("/length/"):
            length = self.path.split("/")[2]
            data = b"" if length == "0" else b"x"
        self.send_response(status)
        if length != "none":
            value = str(len(data)) if length is None else "" if length == "empty" else length.replace("+", " ")
            self.send_header("Content-Length", value)
        self.send_header("X-Twice", "first")
        self.send_header("X-Twice", "second")
        if length == "none":
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    do_POST = do_GET

    def log_message(self, *args):
        pass


def serve(context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
    server.daemon_threads = True
    server.seen = []
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.port = server.server_address[1]
    return server


@pytest.fixture(scope="module")
def server():
    s = serve()
    yield s
    s.shutdown()
    s.server_close()


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: (certificate file, key file)."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    folder = tmp_path_factory.mktemp("tls")
    (folder / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "key.pem").write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return str(folder / "cert.pem"), str(folder / "key.pem")


@pytest.fixture(scope="module")
def tls_server(certificate):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    s = serve(context)
    yield s
    s.shutdown()
    s.server_close()


@pytest.fixture
def client_context(certificate):
    return ssl.create_default_context(cafile=certificate[0])


@pytest.fixture(autouse=True)
def trace_context_propagator():
    """The W3C trace-context propagator as the global one, whatever another test installed."""
    saved = propagate.get_global_textmap()
    propagate.set_global_textmap(TraceContextTextMapPropagator())
    yield
    propagate.set_global_textmap(saved)


@pytest.fixture
def connect():
    """Connections to 127.0.0.1, closed after the test."""
    made = []

    def make(port, connection_class=http.client.HTTPConnection, **kwargs):
        made.append(connection_class("127.0.0.1", port, **kwargs))
        return made[-1]

    yield make
    for connection in made:
        connection.close()


@pytest.fixture
def provider():
    exporter = InMemorySpanExporter()
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer_provider.exporter = exporter
    return tracer_provider


@pytest.fixture
def hooks():
    calls = []

    def request_hook(span, info):
        calls.append(("request", span, info))

    def response_hook(span, info):
        calls.append(("response", span, info))

    return calls, request_hook, response_hook


@pytest.fixture
def instrumented(provider, hooks):
    calls, request_hook, response_hook = hooks
    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider, request_hook=request_hook, response_hook=response_hook)
    yield calls
    instrumentor.uninstrument()


def get(port, path="/", connection_class=http.client.HTTPConnection, **kwargs):
    connection = connection_class("127.0.0.1", port, **kwargs)
    connection.request("GET", path)
    response = connection.getresponse()
    response.read()
    connection.close()
    return response


def spans(provider):
    return provider.exporter.get_finished_spans()


def test_one_client_span_per_request(server, provider, instrumented):
    response = get(server.port, "/items/7?page=2&size=10#top")
    assert response.status == 200
    [span] = spans(provider)
    url = f"http://127.0.0.1:{server.port}/items/7?page=2&size=10#top"
    assert span.name == f"GET {url}"
    assert span.kind is SpanKind.CLIENT
    assert span.instrumentation_scope.name == "vexa_core.telemetry.opentelemetry.instrument.http"
    assert not span.instrumentation_scope.version
    assert dict(span.attributes) == {
        "http.request.method": "GET",
        "url.full": url,
        "url.scheme": "http",
        "server.address": "127.0.0.1",
        "server.port": server.port,
        "url.path": "/items/7",
        "url.query": "page=2&size=10",
        "url.fragment": "top",
        "http.response.status_code": 200,
        "http.response.body.size": 5,
    }
    assert span.status.status_code is StatusCode.OK and span.status.description is None
    assert span.parent is None


@pytest.mark.parametrize(
    "status, code, description",
    [(500, StatusCode.ERROR, "HTTP 500"), (503, StatusCode.ERROR, "HTTP 503"), (499, StatusCode.OK, None),
     (404, StatusCode.OK, None), (201, StatusCode.OK, None)],
)
def test_status(server, provider, instrumented, status, code, description):
    get(server.port, f"/status/{status}")
    [span] = spans(provider)
    assert span.attributes["http.response.status_code"] == status
    assert (span.status.status_code, span.status.description) == (code, description)


@pytest.mark.parametrize("length, size", [("0", 0), ("+1_0+", 10), ("none", None), ("empty", None), ("ten", None)])
def test_body_size(connect, server, provider, instrumented, length, size):
    connection = connect(server.port)
    connection.request("GET", f"/length/{length}")
    connection.getresponse().read(1)
    connection.close()
    [span] = spans(provider)
    assert span.attributes.get("http.response.body.size") == size


def test_hooks_are_called_once_each_with_their_records(connect, server, provider, instrumented):
    connection = connect(server.port)
    mine = {"X-Mine": "1"}
    connection.request("POST", "/hooks", b"payload", mine)
    response = connection.getresponse()
    response.read()
    [(kind1, span1, request), (kind2, span2, answer)] = instrumented
    [span] = spans(provider)
    assert (kind1, kind2) == ("request", "response")
    assert span1.get_span_context() == span2.get_span_context() == span.get_span_context()
    assert isinstance(request, RequestInfo) and isinstance(answer, ResponseInfo)
    assert request.method == "POST" and request.body == b"payload" and request.connection is connection
    assert request.url == f"http://127.0.0.1:{server.port}/hooks"
    assert set(request.headers) == {"X-Mine", "traceparent"} and mine == {"X-Mine": "1"}
    assert answer.status_code == 200 and answer.response is response and answer.connection is connection
    assert answer.headers["X-Twice"] == "second" and answer.headers["Content-Length"] == "5"


def test_a_header_the_request_hook_adds_is_sent(server, provider):
    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider, request_hook=lambda span, info: info.headers.update({"X-Hook": "yes"}))
    try:
        get(server.port, "/hook-header")
    finally:
        instrumentor.uninstrument()
    path, headers = server.seen[-1]
    assert path == "/hook-header" and ("X-Hook", "yes") in headers


def test_https_is_wrapped_once(tls_server, provider, instrumented, client_context):
    assert "request" not in vars(http.client.HTTPSConnection)
    response = get(tls_server.port, "/secure", http.client.HTTPSConnection, context=client_context)
    assert response.status == 200
    [span] = spans(provider)
    assert span.name == f"GET https://127.0.0.1:{tls_server.port}/secure"
    assert span.attributes["url.scheme"] == "https"
    assert [kind for kind, _, _ in instrumented] == ["request", "response"]
    assert isinstance(instrumented[0][2].connection, http.client.HTTPSConnection)


def test_traceparent_carries_the_client_span(server, provider, instrumented):
    tracer = provider.get_tracer("test")
    with tracer.start_as_current_span("caller") as caller:
        get(server.port, "/traced")
    path, headers = server.seen[-1]
    traceparent = dict(headers)["traceparent"]
    client, outer = spans(provider)
    assert client.parent.span_id == caller.get_span_context().span_id
    assert client.context.trace_id == outer.context.trace_id
    _, trace_id, span_id, _ = traceparent.split("-")
    assert (int(trace_id, 16), int(span_id, 16)) == (client.context.trace_id, client.context.span_id)


def test_credentials_in_the_url_are_redacted(connect, server, provider, instrumented):
    connection = connect(server.port)
    connection.request("GET", f"http://alice:s3cret@127.0.0.1:{server.port}/x?q=1")
    connection.getresponse().read()
    [span] = spans(provider)
    shown = f"http://REDACTED:REDACTED@127.0.0.1:{server.port}/x?q=1"
    assert span.name == f"GET {shown}" and span.attributes["url.full"] == shown
    assert "s3cret" not in repr(dict(span.attributes)) and "alice" not in span.name


class Connection(http.client.HTTPConnection):
    pass


@pytest.mark.parametrize(
    "connection, url, expected",
    [
        (http.client.HTTPConnection("example.com"), "/a", ("http", "http://example.com/a")),
        (http.client.HTTPConnection("example.com", 80), "/a", ("http", "http://example.com/a")),
        (http.client.HTTPConnection("example.com", 8080), "/a", ("http", "http://example.com:8080/a")),
        (http.client.HTTPConnection("example.com", 443), "/a", ("http", "http://example.com:443/a")),
        (http.client.HTTPSConnection("example.com"), "/a", ("https", "https://example.com/a")),
        (http.client.HTTPSConnection("example.com", 8443), "/", ("https", "https://example.com:8443/")),
        (http.client.HTTPConnection("example.com"), "a", ("http", "http://example.coma")),
        (http.client.HTTPConnection("proxy"), "https://target/x", ("http", "https://target/x")),
        (http.client.HTTPSConnection("proxy"), "http://target", ("https", "http://target")),
        (http.client.HTTPConnection("proxy"), "HTTP://target", ("http", "http://proxyHTTP://target")),
        (Connection("example.com"), "/", ("http", "http://example.com/")),
    ],
)
def test_build_full_url(connection, url, expected):
    assert module._build_full_url(connection, url) == expected


@pytest.mark.parametrize("url, path", [("http://target", "/"), ("http://target/p?q=1", "/p")])
def test_absolute_target_without_a_path(url, path):
    span = trace.NonRecordingSpan(trace.INVALID_SPAN_CONTEXT)
    recorded = {}
    span.set_attribute = lambda key, value: recorded.__setitem__(key, value)
    module._set_request_span_attributes(span, "GET", url, "http", http.client.HTTPConnection("proxy", 3128))
    assert recorded["url.path"] == path and recorded["server.port"] == 3128 and recorded["server.address"] == "proxy"
    assert ("url.query" in recorded) == ("?" in url) and "url.fragment" not in recorded


class NoIter:
    pass


@pytest.mark.parametrize(
    "headers, expected",
    [
        (None, {}),
        (NoIter(), {}),
        ([("A", "1"), ("B", "2"), ("A", "3")], {"A": "3", "B": "2"}),
        ((("A", "1"),), {"A": "1"}),
    ],
)
def test_normalize_headers(headers, expected):
    assert module._normalize_headers(headers) == expected


def test_normalize_headers_keeps_a_dict_and_passes_conversion_errors():
    given = {"A": "1"}
    assert module._normalize_headers(given) is given
    with pytest.raises(ValueError):
        module._normalize_headers(["abc"])


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda c: c.request("GET", "/h"), []),
        (lambda c: c.request("GET", "/h", None, None), []),
        (lambda c: c.request("GET", "/h", headers=NoIter()), []),
        (lambda c: c.request("GET", "/h", None, [("X-A", "1"), ("X-A", "2")]), [("X-A", "2")]),
        (lambda c: c.request("GET", "/h", headers={"X-A": "2", "traceparent": "mine", "TraceParent": "other"}),
         [("X-A", "2")]),
        (lambda c: c.request(method="GET", url="/h", body=None, headers={"X-A": "2"}, encode_chunked=False),
         [("X-A", "2")]),
    ],
)
def test_headers_sent(connect, server, provider, instrumented, call, sent):
    """The caller's headers, merged with the injected trace context: an entry of
    the same name, in any letter case, is replaced."""
    connection = connect(server.port)
    call(connection)
    connection.getresponse().read()
    path, headers = server.seen[-1]
    [span] = spans(provider)
    traceparent = f"00-{span.context.trace_id:032x}-{span.context.span_id:016x}-{span.context.trace_flags:02x}"
    standard = {"Host", "Accept-Encoding", "Content-Length"}
    assert sorted((n, v) for n, v in headers if n not in standard) == sorted([*sent, ("traceparent", traceparent)])


PARENT = trace.SpanContext(0x0AF7651916CD43DD8448EB211C80319C, 0xB7AD6B7169203331, is_remote=True,
                           trace_flags=trace.TraceFlags(1), trace_state=trace.TraceState([("vendor", "v1")]))


@pytest.mark.parametrize(
    "given",
    [
        {"Traceparent": "00-11111111111111111111111111111111-2222222222222222-01"},
        {"TRACEPARENT": "mine", "TraceState": "mine=1"},
        {"traceParent": "mine", "traceparent": "other", "TRACESTATE": "mine=1", "tracestate": "other=2"},
        {"TraceState": "mine=1"},
        {b"Traceparent": b"mine", b"TRACESTATE": b"mine=1"},
    ],
)
def test_one_trace_header_of_each_name_is_sent(connect, server, provider, instrumented, given):
    """Header names are read without regard to letter case: a trace header of the
    host in any spelling gives way to the injected one, which goes out once."""
    connection = connect(server.port)
    with trace.use_span(trace.NonRecordingSpan(PARENT)):
        connection.request("GET", "/once", headers={**given, "X-A": "1"})
    connection.getresponse().read()
    path, headers = server.seen[-1]
    [span] = spans(provider)
    traceparent = f"00-{span.context.trace_id:032x}-{span.context.span_id:016x}-{span.context.trace_flags:02x}"
    sent = [(name.lower(), value) for name, value in headers if name not in {"Host", "Accept-Encoding"}]
    assert sorted(sent) == [("traceparent", traceparent), ("tracestate", "vendor=v1"), ("x-a", "1")]


def test_caller_headers_are_not_changed(connect, server, provider, instrumented):
    mine = {"X-A": "1"}
    for connection in [connect(server.port) for _ in range(2)]:
        connection.request("GET", "/", None, mine)
        connection.getresponse().read()
    kwargs = {"headers": mine}
    connection.request("GET", "/", **kwargs)
    connection.getresponse().read()
    assert mine == {"X-A": "1"} and kwargs == {"headers": mine}


def test_response_of_an_untraced_request_is_a_plain_call(connect, server, provider, hooks):
    connection = connect(server.port)
    connection.request("GET", "/before")
    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider, request_hook=hooks[1], response_hook=hooks[2])
    try:
        assert connection.getresponse().read() == b"hello"
    finally:
        instrumentor.uninstrument()
    assert spans(provider) == () and hooks[0] == []


def test_request_hook_that_raises_stops_the_request(connect, server, provider):
    def hook(span, info):
        raise RuntimeError("refused by hook")

    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider, request_hook=hook)
    before = len(server.seen)
    connection = connect(server.port)
    try:
        with pytest.raises(RuntimeError, match="refused by hook"):
            connection.request("GET", "/never")
    finally:
        instrumentor.uninstrument()
    assert len(server.seen) == before and not hasattr(connection, "_otel_span")
    [span] = spans(provider)
    assert (span.status.status_code, span.status.description) == (StatusCode.ERROR, "refused by hook")
    assert [event.name for event in span.events] == ["exception"]


def test_response_hook_that_raises(connect, server, provider):
    def hook(span, info):
        raise KeyError("bad")

    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider, response_hook=hook)
    connection = connect(server.port)
    try:
        connection.request("GET", "/")
        with pytest.raises(KeyError):
            connection.getresponse()
    finally:
        instrumentor.uninstrument()
    [span] = spans(provider)
    assert span.status.status_code is StatusCode.ERROR and span.status.description == "'bad'"
    assert span.attributes["http.response.status_code"] == 200


def test_refused_connection(connect, provider, instrumented):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    connection = connect(port)
    with pytest.raises(ConnectionRefusedError):
        connection.request("GET", "/")
    assert not hasattr(connection, "_otel_span")
    [span] = spans(provider)
    assert span.status.status_code is StatusCode.ERROR and span.end_time is not None
    assert span.events[0].attributes["exception.type"] == "ConnectionRefusedError"
    assert instrumented == [("request", instrumented[0][1], instrumented[0][2])]


def test_bad_arguments_before_the_span_reach_the_caller(provider, instrumented):
    with pytest.raises(TypeError):
        http.client.HTTPConnection("127.0.0.1", 1).request(b"GET", b"/")
    assert spans(provider) == () and instrumented == []


def test_second_instrument_changes_nothing(server, provider, instrumented):
    other = []
    HTTPClientInstrumentor().instrument(tracer_provider=provider, request_hook=lambda s, i: other.append(i))
    get(server.port)
    assert len(spans(provider)) == 1 and other == [] and len(instrumented) == 2


def test_unread_response_ends_its_span_at_the_next_request(connect, server, provider, instrumented):
    """A request whose response is never read no longer leaves its span open: the
    next request on the connection ends it, as an error that says why."""
    connection = connect(server.port)
    connection.request("GET", "/first")
    first = connection._otel_span
    connection.close()
    connection.request("GET", "/second")
    connection.getresponse().read()
    ended = spans(provider)
    assert [span.name.rsplit("/", 1)[1] for span in ended] == ["first", "second"]
    assert not first.is_recording()
    assert (ended[0].status.status_code, ended[0].status.description) == (
        StatusCode.ERROR, "No response was read before the next request on the connection")
    assert ended[1].status.status_code is StatusCode.OK


def test_nothing_is_left_after_uninstrument(server, provider, hooks):
    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider, request_hook=hooks[1], response_hook=hooks[2])
    assert hasattr(http.client.HTTPConnection.request, "__wrapped__")
    assert "request" not in vars(http.client.HTTPSConnection)
    instrumentor.uninstrument()
    assert {name: vars(http.client.HTTPConnection)[name] for name in ORIGINAL} == ORIGINAL
    assert "request" not in vars(http.client.HTTPSConnection) and "getresponse" not in vars(http.client.HTTPSConnection)
    get(server.port, "/after")
    assert spans(provider) == () and hooks[0] == []
    assert "traceparent" not in dict(server.seen[-1][1])


def test_uninstrument_removes_every_layer(provider):
    import wrapt

    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider)
    wrapt.wrap_function_wrapper("http.client", "HTTPConnection.request", lambda w, i, a, k: w(*a, **k))
    instrumentor.uninstrument()
    assert vars(http.client.HTTPConnection)["request"] is ORIGINAL["request"]


def test_uses_the_global_provider_when_none_is_given(run_python):
    run_python("""
        import http.client, http.server, threading
        from opentelemetry import propagate, trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from vexa_core.telemetry.opentelemetry.instrument.http import HTTPClientInstrumentor

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(204)
                self.end_headers()
            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)
        HTTPClientInstrumentor().instrument()
        c = http.client.HTTPConnection("127.0.0.1", server.server_address[1])
        c.request("GET", "/")
        c.getresponse().read()
        [span] = exporter.get_finished_spans()
        assert span.attributes["http.response.status_code"] == 204
    """)


def test_module_shape():
    assert module.__doc__.startswith("HTTP Client Instrumentation for OpenTelemetry.")
    assert (module.METHOD_INDEX, module.URL_INDEX, module.BODY_INDEX, module.HEADERS_INDEX) == (0, 1, 2, 3)
    assert [f.name for f in dataclasses.fields(RequestInfo)] == ["method", "url", "headers", "body", "connection"]
    assert [f.name for f in dataclasses.fields(ResponseInfo)] == ["status_code", "headers", "response", "connection"]
    assert [f.name for f in dataclasses.fields(InstrumentationContext)] == ["tracer", "request_hook", "response_hook"]
    assert HTTPClientInstrumentor().instrumentation_dependencies() == []
    parameters = inspect.signature(HTTPClientInstrumentor.instrument).parameters
    assert [(p.name, p.kind.name) for p in parameters.values()] == [
        ("self", "POSITIONAL_OR_KEYWORD"), ("tracer_provider", "KEYWORD_ONLY"), ("request_hook", "KEYWORD_ONLY"),
        ("response_hook", "KEYWORD_ONLY"), ("kwargs", "VAR_KEYWORD"),
    ]
    wrapper = module._create_request_wrapper(InstrumentationContext(None, None, None))
    assert wrapper.__doc__ == "Traced wrapper for HTTPConnection.request."
    assert wrapper.__qualname__ == "_create_request_wrapper.<locals>.traced_request"
    assert module._create_getresponse_wrapper(None).__doc__ == "Traced wrapper for HTTPConnection.getresponse."


# ---------------------------------------------------------------- secrets in URLs


@pytest.mark.parametrize(
    "target, query",
    [
        ("/p?api_key=abc&access_token=xyz&page=2", "api_key=REDACTED&access_token=REDACTED&page=2"),
        ("/p?AWSAccessKeyId=A&Signature=S&sig=G&X-Goog-Signature=X&si=1&sig2=2",
         "AWSAccessKeyId=REDACTED&Signature=REDACTED&sig=REDACTED&X-Goog-Signature=REDACTED&si=1&sig2=2"),
        ("/p?API_KEY=1&Token=2&client_secret=3&PassWord=4&passwd=5&pwd=6&Authorization=7&credentials=8"
         "&JSESSIONID=9&x_signature=10&size=11",
         "API_KEY=REDACTED&Token=REDACTED&client_secret=REDACTED&PassWord=REDACTED&passwd=REDACTED&pwd=REDACTED"
         "&Authorization=REDACTED&credentials=REDACTED&JSESSIONID=REDACTED&x_signature=REDACTED&size=11"),
        ("/p?to%6Ben=1&api%5Fkey=2&to+ken=3&q=a%20b", "to%6Ben=REDACTED&api%5Fkey=REDACTED&to+ken=3&q=a%20b"),
        ("/p?token&token=&=x&key=a=b&page=2", "token&token=REDACTED&=x&key=REDACTED&page=2"),
        ("/p?page=2&q=key", "page=2&q=key"),
    ],
)
def test_secret_query_values_are_redacted(connect, server, provider, instrumented, target, query):
    connection = connect(server.port)
    connection.request("GET", target + "#top")
    connection.getresponse().read()
    [span] = spans(provider)
    shown = f"http://127.0.0.1:{server.port}/p?{query}#top"
    assert span.name == f"GET {shown}" and span.attributes["url.full"] == shown
    assert span.attributes["url.query"] == query and span.attributes["url.fragment"] == "top"
    assert server.seen[-1][0] == target + "#top"  # the request itself is untouched


@pytest.mark.parametrize(
    "target, shown",
    [
        ("http://alice:S3c?retPW@{host}/q", "http://REDACTED:REDACTED@{host}/q"),
        ("http://alice:S3c#retPW@{host}/q?token=1&page=2#f", "http://REDACTED:REDACTED@{host}/q?token=REDACTED&page=2#f"),
        ("http://alice:S3c/retPW@{host}/q", "http://REDACTED:REDACTED@{host}/q"),
        ("http://alice:S3c@ret/PW?@{host}/q?page=1", "http://REDACTED:REDACTED@{host}/q?page=1"),
        ("http://alice:S3c?retPW@{host}/q?email=a@b.io", "http://REDACTED:REDACTED@b.io"),
        # read as a server reads it, the query holds token=9@...: hidden with the password
        ("http://alice:S3c?retPW&token=9@{host}/q", "http://REDACTED:REDACTED"),
        ("HTTP://alice:S3c?retPW@{host}/q", "http://{host}HTTP://REDACTED:REDACTED@{host}/q"),
        ("//alice:S3c?retPW@{host}/q", "http://{host}//REDACTED:REDACTED@{host}/q"),
        ("http:\\\\alice:S3c?retPW@{host}/q", "http://{host}http:\\\\REDACTED:REDACTED@{host}/q"),
    ],
)
def test_no_part_of_a_password_reaches_a_span(connect, server, provider, instrumented, target, shown):
    """A password may hold any character http.client lets through: "?", "#", "/"
    and "@" included; where the URL reads more than one way, all of it goes."""
    host = f"127.0.0.1:{server.port}"
    connection = connect(server.port)
    connection.request("GET", target.format(host=host))
    connection.getresponse().read()
    [span] = spans(provider)
    assert span.name == "GET " + shown.format(host=host) and span.attributes["url.full"] == shown.format(host=host)
    recorded = span.name + repr(dict(span.attributes))
    assert "S3c" not in recorded and "retPW" not in recorded and "token=9" not in recorded


MARKS = ("ALICEUSER", "PWONE", "PWTWO", "TOKENVALUE")


@pytest.mark.parametrize(
    "target, kind, message",
    [
        # the Host header refuses a "%" outside brackets: the assertion shows the
        # authority up to the "%", user information included
        ("http://ALICEUSER:PWONE@[fe80::1%eth0]/x", "AssertionError", "b'REDACTED:REDACTED@[fe80::1'"),
        ("http://ALICEUSER:PWONE@host%25zone/x?token=TOKENVALUE", "AssertionError", "b'REDACTED:REDACTED@host'"),
        ("http://ALICEUSER:PWONE%PWTWO@host/x", "AssertionError", "b'REDACTED'"),
        ("http://ALICEUSER:PWONE'PWTWO\"@[::1%1]/x", "AssertionError", "b'REDACTED:REDACTED@[::1'"),
        ("http://ALICEUSER:PWONE\\PWTWO@[::1%1]/x", "AssertionError", "b'REDACTED:REDACTED@[::1'"),
        # control characters: the message shows the target as repr() does
        ("http://ALICEUSER:PWONE@host/x y?token=TOKENVALUE", "http.client.InvalidURL",
         "URL can't contain control characters. 'http://REDACTED:REDACTED@host/x y?token=REDACTED' "
         "(found at least ' ')"),
        ("http://ALICEUSER:PWONE\x00PWTWO@host/x", "http.client.InvalidURL",
         "URL can't contain control characters. 'http://REDACTED:REDACTED@host/x' (found at least '\\x00')"),
        ("//ALICEUSER:PWONE@h/ x", "http.client.InvalidURL",
         "URL can't contain control characters. '//REDACTED:REDACTED@h/ x' (found at least ' ')"),
        # read as URL parsers read them: leading spaces and control characters
        # stripped, tabs and line breaks dropped
        ("HTTP\t://ALICEUSER:PWONE@h/x", "http.client.InvalidURL",
         "URL can't contain control characters. 'HTTP\\t://REDACTED:REDACTED@h/x' (found at least '\\t')"),
        (" /\n/ALICEUSER:PWONE@h/x", "http.client.InvalidURL",
         "URL can't contain control characters. ' /\\n/REDACTED:REDACTED@h/x' (found at least ' ')"),
        ("/p?token=TOKENVALUE\tx", "http.client.InvalidURL",
         "URL can't contain control characters. '/p?token=REDACTED' (found at least '\\t')"),
    ],
)
def test_an_error_of_http_client_shows_no_credentials(provider, target, kind, message):
    """The exception event and the status hide what url.full hides, while the
    caller gets http.client's own exception, unchanged."""
    traced_request = module._create_request_wrapper(InstrumentationContext(provider.get_tracer("test"), None, None))
    connection = http.client.HTTPConnection("127.0.0.1", 1)
    raised = []

    def request(*args, **kwargs):
        try:
            return ORIGINAL["request"](connection, *args, **kwargs)
        except Exception as error:
            raised.append(error)
            raise

    with pytest.raises(Exception) as caught:
        traced_request(request, connection, ("GET", target), {})
    with pytest.raises(Exception) as plain:
        http.client.HTTPConnection("127.0.0.1", 1).request("GET", target)
    assert caught.value is raised[0] and type(caught.value) is type(plain.value)
    assert (str(caught.value), caught.value.args) == (str(plain.value), plain.value.args)
    [span] = spans(provider)
    [event] = span.events
    assert event.name == "exception"
    attributes = dict(event.attributes)
    assert (attributes["exception.type"], attributes["exception.message"]) == (kind, message)
    assert attributes["exception.stacktrace"].startswith("Traceback (most recent call last):\n")
    assert attributes["exception.stacktrace"].endswith(f"{kind}: {message}\n")
    assert (span.status.status_code, span.status.description) == (StatusCode.ERROR, message)
    recorded = repr((span.name, dict(span.attributes), attributes, span.status.description))
    assert [mark for mark in MARKS if mark in recorded] == []


def test_user_names_and_plain_urls_keep_their_shape(connect, server, provider, instrumented):
    connection = connect(server.port)
    for target in (f"http://alice@127.0.0.1:{server.port}/x", "/users/bob@example.com?email=bob@example.com&page=2"):
        connection.request("GET", target)
        connection.getresponse().read()
    first, second = spans(provider)
    assert first.attributes["url.full"] == f"http://REDACTED:REDACTED@127.0.0.1:{server.port}/x"
    assert second.attributes["url.full"] == (
        f"http://127.0.0.1:{server.port}/users/bob@example.com?email=bob@example.com&page=2")


def _generated_target(rng):
    """A request target with a password and secrets that hold the characters that
    make URLs ambiguous, and the markers that must never be shown: secrets in
    query pairs ("&" or ";"), in ";" path parameters and in fragment pairs."""

    def piece(size, alphabet="abcXYZ019?#/@:&=%+;\\"):
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, size)))

    secrets = ["PWMARK"]

    def pair(alphabet):
        value = piece(3, alphabet)
        if rng.random() < 0.5:
            secrets.append(f"SV{len(secrets)}X")
            value += secrets[-1] + piece(3, alphabet)
            name = rng.choice(["api_key", "Signature", "sig", "AWSAccessKeyId", "PassWord", "to%6Ben", "Auth\tx",
                               "jsessionid"])
        else:
            name = rng.choice(["page", "q", "email", "si", "ü", "\udcff"])  # a lone surrogate: surrogateescape
        return f"{name}={value}"

    password = piece(4) + "PWMARK" + piece(4)
    userinfo = rng.choice([f"alice:{password}@", f":{password}@", "", "bob@"])
    params = [pair("abc019?/:@=%") for _ in range(rng.randint(0, 4))]  # ";" separates, as "&" does
    path = rng.choice(["", "/", "/p", "/a/b@c", "/x:y"])
    if rng.random() < 0.3:
        path += f"/seg;{pair('abc019:@=%')}" + rng.choice(["", "/end", f";{pair('abc019:@=%')}"])
    tail = path + ("?" + "".join(p + rng.choice("&;") for p in params)[:-1] if params else "")
    tail += rng.choice(["", "#top", "#a@b", f"#{pair('abc019?/:@=%')}&{pair('abc019?/:@=%')}"])
    host = rng.choice(["host", "127.0.0.1:8080", "[::1]:5"])
    if rng.random() < 0.5:
        return f"http://{userinfo}{host}{tail}", secrets
    prefix = rng.choice(["", "//", "HTTP://", "/\\", "https:"]) if userinfo else ""
    return (prefix + userinfo + "h" if prefix else "") + (tail if tail.startswith("/") else "/" + tail), secrets


def _shown_secrets(attributes):
    """The values of sensitive pairs that the shown texts leave in view, read as
    each text reads: pairs of the query and fragment, separated by "&" alone or
    by "&" and ";", and ";" parameters of the path."""
    from reference import http_reference as reference

    pieces = []
    for key in ("url.query", "url.fragment"):
        pieces += attributes.get(key, "").split("&") + re.split("[&;]", attributes.get(key, ""))
    for segment in attributes["url.path"].split("/"):
        pieces += segment.split(";")[1:]
    return [piece for piece in pieces
            if "=" in piece and reference._is_sensitive(piece.partition("=")[0]) and
            piece.partition("=")[2] != "REDACTED"]


def test_generated_urls_match_the_plain_python_rules_and_show_no_secret(provider):
    from reference import http_reference as reference

    class Response:
        status = 200

        def getheader(self, name, default=None):
            return default

    tracer = provider.get_tracer("test")
    wrappers = [(m._create_request_wrapper(m.InstrumentationContext(tracer, None, None)),
                 m._create_getresponse_wrapper(m.InstrumentationContext(tracer, None, None)))
                for m in (module, reference)]
    connections = [http.client.HTTPConnection("127.0.0.1", 8080), http.client.HTTPConnection("proxy"),
                   http.client.HTTPSConnection("al:HOSTPW@h", 443)]
    rng = random.Random(1917)
    for case in range(3000):
        target, secrets = _generated_target(rng)
        connection = rng.choice(connections)
        for traced_request, traced_getresponse in wrappers:
            traced_request(lambda *a, **k: None, connection, ("GET", target), {})
            traced_getresponse(lambda: Response(), connection, (), {})
        native, plain = provider.exporter.get_finished_spans()[-2:]
        assert (native.name, dict(native.attributes)) == (plain.name, dict(plain.attributes)), target
        shown = native.name + repr({k: v for k, v in native.attributes.items() if k != "server.address"})
        assert not [s for s in secrets + ["HOSTPW"] if s in shown], (target, native.name)
        assert _shown_secrets(native.attributes) == [], (target, native.name)


@pytest.mark.parametrize(
    "target, shown, path, query, fragment",
    [
        ("/p?a=1;token=T1;b=2&Signature=T2", "/p?a=1;token=REDACTED;b=2&Signature=REDACTED", "/p",
         "a=1;token=REDACTED;b=2&Signature=REDACTED", None),
        ("/cart;jsessionid=T1/items?page=2", "/cart;jsessionid=REDACTED/items?page=2",
         "/cart;jsessionid=REDACTED/items", "page=2", None),
        ("/cart/items;v=2;JSESSIONID=T1,x;y=3", "/cart/items;v=2;JSESSIONID=REDACTED;y=3", "/cart/items", None, None),
        ("/a;api%5Fkey=T1;to+ken=3/b", "/a;api%5Fkey=REDACTED;to+ken=3/b", "/a;api%5Fkey=REDACTED;to+ken=3/b", None,
         None),
        ("/cb#access_token=T1&state=x;expires_in=3600", "/cb#access_token=REDACTED&state=x;expires_in=3600", "/cb",
         None, "access_token=REDACTED&state=x;expires_in=3600"),
        # read with "&" alone as separator, the value runs on to the next "&"
        ("/cb?q=1#/route?id_token=T1;x=1&y=2", "/cb?q=1#/route?id_token=REDACTED&y=2", "/cb", "q=1",
         "/route?id_token=REDACTED&y=2"),
        ("/p?x=1&PassWord=T1;T1&b=2", "/p?x=1&PassWord=REDACTED&b=2", "/p", "x=1&PassWord=REDACTED&b=2", None),
        ("/p;v=1/q?a=b;c=d#x=y;z", "/p;v=1/q?a=b;c=d#x=y;z", "/p;v=1/q", "a=b;c=d", "x=y;z"),
    ],
)
def test_secrets_in_fragments_path_parameters_and_semicolon_pairs_are_redacted(
        connect, server, provider, instrumented, target, shown, path, query, fragment):
    """The fragment, ";" path parameters and ";"-separated query pairs follow the
    rule of "&"-separated query pairs; url.path is urlparse's (without the last
    segment's parameters), url.fragment the fragment with its secret values hidden."""
    connection = connect(server.port)
    connection.request("GET", target)
    connection.getresponse().read()
    [span] = spans(provider)
    shown = f"http://127.0.0.1:{server.port}{shown}"
    assert span.name == f"GET {shown}" and span.attributes["url.full"] == shown
    assert span.attributes["url.path"] == path
    assert (span.attributes.get("url.query"), span.attributes.get("url.fragment")) == (query, fragment)
    assert "T1" not in span.name + repr(dict(span.attributes))
    assert server.seen[-1][0] == target  # the request itself is untouched


@pytest.mark.parametrize(
    "target, shown, path, query",
    [
        # urlparse refuses the redacted text of these ("Invalid IPv6 URL"); the request is sent as given
        ("http://api.example.com:8080/search?email=ada@example.com&filter[name]=x",
         "http://REDACTED:REDACTED@example.com&filter[name]=x", "REDACTED", "REDACTED@example.com&filter[name]=x"),
        ("http://[fe80::1%25eth0]:8080/a@b[1]/c?x=]", "http://REDACTED:REDACTED@b[1]/c?x=]", "REDACTED@b[1]/c", "x=]"),
        ("http://u:p@[::1]:8080/p?to=a@b[1]&token=T1", "http://REDACTED:REDACTED@b[1]&token=REDACTED", "REDACTED",
         "REDACTED@b[1]&token=REDACTED"),
    ],
)
def test_targets_whose_redacted_text_is_no_url_are_sent(server, provider, instrumented, target, shown, path, query):
    connection = http.client.HTTPConnection("127.0.0.1", server.port)
    connection.request("GET", target)
    response = connection.getresponse()
    assert (response.status, response.read()) == (200, b"hello")
    connection.close()
    assert server.seen[-1][0] == target
    [span] = spans(provider)
    assert span.name == f"GET {shown}" and span.attributes["url.full"] == shown
    assert (span.attributes["url.path"], span.attributes["url.query"]) == (path, query)
    assert span.status.status_code is StatusCode.OK


def _urls(rng, count):
    """URLs of characters that need no redaction (no "@", no letters that make a
    sensitive name), with the brackets, colons and separators that urlparse
    reads or refuses."""
    for _ in range(count):
        url = "".join(rng.choice("abcph0:/?#;[]=&%.\t ") for _ in range(rng.randint(0, 16)))
        yield rng.choice(["", "http://", "https://", "HTTP://", "//", "ftp:", "foo+x:", "h\tttp://", " /\n/"]) + url


def test_url_parts_are_those_urlparse_finds_in_the_url_as_given():
    """The path, query and fragment are read from the URL as given, as urlparse
    reads them, and reading them never raises, also where urlparse does."""
    refused = 0
    for url in _urls(random.Random(7), 3000):
        recorded = {}
        span = trace.NonRecordingSpan(trace.INVALID_SPAN_CONTEXT)
        span.set_attribute = recorded.__setitem__
        module._set_request_span_attributes(span, "GET", url, "http", http.client.HTTPConnection("proxy"))
        try:
            parsed = urllib.parse.urlparse(url)
        except ValueError:
            refused += 1
            continue
        assert recorded["url.full"] == url
        expected = {"url.path": parsed.path or "/", "url.query": parsed.query or None,
                    "url.fragment": parsed.fragment or None}
        assert {key: recorded.get(key) for key in expected} == expected, url
    assert refused > 100


# ---------------------------------------------------------------- the request is sent as given


class Recorder:
    """A raw-socket server on 127.0.0.1: it keeps the bytes of each request
    exactly as they arrive, then answers 200 "ok" and closes the connection."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with connection:
                data = b""
                while b"\r\n\r\n" not in data and (chunk := connection.recv(65536)):
                    data += chunk
                head = data.partition(b"\r\n\r\n")[0]
                length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
                while length and len(data) < len(head) + 4 + int(length[1]) and (chunk := connection.recv(65536)):
                    data += chunk
                self.requests.append(data)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    def close(self):
        self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()
        self.thread.join()


@pytest.fixture
def recorder():
    server = Recorder()
    yield server
    server.close()


def _wire_target(rng):
    """A target as hosts send them: origin-form, or absolute-form as a request
    through a proxy sends it; IPv6 literals and zone ids, user information with
    and without a password, "@" in the path and the query, brackets in path,
    query and fragment, percent-encoding, ports, ";" parameters and pairs, and
    now and then a character that http.client refuses."""

    def text(size, alphabet):
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, size)))

    plain, path_chars = "abXY09-._~", "abXY09-._~@[]:%;=!$'()*+,"
    segments = []
    for _ in range(rng.randint(0, 3)):
        segment = rng.choice(["", "items", "a@b", "filter[x]", "%40", "%2F", "%5B%5D", "x:y"]) + text(3, path_chars)
        if rng.random() < 0.2:
            segment += ";" + rng.choice(["jsessionid", "v", "key"]) + "=" + text(3, plain)
        segments.append(segment)
    tail = "/" + "/".join(segments)
    names = ["q", "email", "filter[name]", "api_key", "token", "a%5Bb%5D", "page", "x@y"]
    pairs = [rng.choice(names) + "=" + text(5, path_chars + "/?") for _ in range(rng.randint(0, 3))]
    if pairs or rng.random() < 0.2:
        tail += "?" + rng.choice("&;").join(pairs)
    if rng.random() < 0.3:
        tail += "#" + text(6, path_chars + "/?#&")
    form = rng.random()
    if form < 0.3:
        target = tail
    elif form < 0.35:
        target = rng.choice(["*", "", "//a@b/c?x=[1]", "?q=a@b[1]", "//u:p@[::1]/x"])
    else:
        userinfo = rng.choice(["", "", "alice@", "alice:s3cret@", ":pw@", "al%40ce:p%3Aw@", "a:p@ss@", "u:p[w]@",
                               "a:b/c?d@"])
        host = rng.choice(["example.com", "api.example.com:8080", "127.0.0.1", "[::1]", "[::1]:8080",
                           "[fe80::1%25eth0]", "[fe80::1%25eth0]:443", "[v1.x]", "[fe80::zz]", "ex[am]ple.com",
                           "[::1", "h]"])
        target = rng.choice(["http://", "http://", "https://"]) + userinfo + host + tail
    if rng.random() < 0.03:
        position = rng.randint(0, len(target))
        target = target[:position] + rng.choice([" ", "é", "\x7f", "\udcff"]) + target[position:]
    return target


def _unclear_absolute(target):
    """An absolute target with a ":" before an "@" and a bracket after the last "@"."""
    rest = target.partition("://")[2]
    at = rest.rfind("@")
    return target.startswith(("http://", "https://")) and ":" in rest[:max(at, 0)] and bool(
        set(rest[at + 1:]) & set("[]"))


def _exchange(recorder, send):
    """What a send gives (status and body, or the exception's type and text) and
    the bytes of each request that reached the server."""
    before = len(recorder.requests)
    try:
        outcome = send()
    except Exception as error:
        outcome = (type(error), str(error))
    return outcome, recorder.requests[before:]


def _assert_sent_alike(recorder, provider, sends, labels):
    """Each send, made without and then with the instrumentor, gives the same
    outcome and puts the same bytes on the wire, but for the trace-context header
    that the instrumentor adds: "traceparent", the last header, naming the span
    of the request. Everything else is compared byte for byte."""
    untraced = [_exchange(recorder, send) for send in sends]
    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=provider)
    try:
        traced = [_exchange(recorder, send) for send in sends]
    finally:
        instrumentor.uninstrument()
    traceparents = {f"00-{s.context.trace_id:032x}-{s.context.span_id:016x}-{s.context.trace_flags:02x}".encode()
                    for s in spans(provider)}
    for label, (outcome, sent), (traced_outcome, traced_sent) in zip(labels, untraced, traced):
        assert traced_outcome == outcome, label
        assert len(traced_sent) == len(sent) <= 1, label
        for request, plain in zip(traced_sent, sent):
            head, _, body = request.partition(b"\r\n\r\n")
            head, _, traceparent = head.rpartition(b"\r\ntraceparent: ")
            assert head + b"\r\n\r\n" + body == plain, label
            assert traceparent in traceparents, label
    return [outcome for outcome, _ in untraced]


def test_every_generated_target_is_sent_as_it_is_given(recorder, provider):
    """Each target goes out through http.client with and without the instrumentor:
    the same bytes reach the server and the caller gets the same outcome."""
    rng = random.Random(2024)
    cases = []
    for _ in range(1500):
        target = _wire_target(rng)
        host = rng.choice([("127.0.0.1", recorder.port), (f"127.0.0.1:{recorder.port}", None)])
        method, body = rng.choice([("GET", None), ("POST", b"a=1&token=2")])
        headers = rng.choice([{}, {"X-A": "1"}, {"Host": "example.com", "X-B": "b@[2]"}])
        cases.append((target, host, method, body, headers))

    def send(target, host, method, body, headers):
        connection = http.client.HTTPConnection(*host, timeout=5)
        try:
            connection.request(method, target, body, headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    outcomes = _assert_sent_alike(recorder, provider, [lambda case=case: send(*case) for case in cases], cases)
    assert outcomes.count((200, b"ok")) > 1000 and len(set(outcomes)) > 3  # most sent, some refused by http.client
    assert sum(_unclear_absolute(case[0]) for case in cases) > 100


def test_urllib_through_a_proxy_sends_every_target_as_it_is_given(recorder, provider, monkeypatch):
    """urllib.request sends an absolute-form target to an HTTP proxy, here the
    recording server."""
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{recorder.port}"}))
    rng = random.Random(99)
    urls = ["http://api.example.com:8080/search?email=ada@example.com&filter[name]=x"]
    while len(urls) < 300:
        target = _wire_target(rng)
        if target.startswith("http://"):
            urls.append(target)

    def fetch(url):
        with opener.open(url, timeout=5) as response:
            return response.status, response.read()

    outcomes = _assert_sent_alike(recorder, provider, [lambda url=url: fetch(url) for url in urls], urls)
    assert outcomes[0] == (200, b"ok") and sum(_unclear_absolute(url) for url in urls) > 20


# ---------------------------------------------------------------- every span ends exactly once


class Counting:
    """A span processor that counts starts and ends per span."""

    def __init__(self):
        self.started, self.ended = [], []

    def on_start(self, span, parent_context=None):
        self.started.append(span.context.span_id)

    def on_end(self, span):
        self.ended.append(span.context.span_id)

    def _on_ending(self, span):
        pass

    def shutdown(self):
        pass

    def force_flush(self, timeout_millis=30000):
        return True


@pytest.fixture
def counted(provider, caplog):
    """The provider counting every span; `.verify()` asserts that each started span
    ended exactly once and that the SDK warned about no ended span."""
    counting = Counting()
    provider.add_span_processor(counting)
    caplog.set_level(logging.WARNING, logger="opentelemetry.sdk.trace")

    def verify():
        assert [r.getMessage() for r in caplog.records if "ended span" in r.getMessage()] == []
        assert len(set(counting.ended)) == len(counting.ended)
        assert set(counting.started) - set(counting.ended) == set()

    counting.verify = verify
    return counting


def test_two_requests_without_a_response_end_both_spans(connect, server, provider, instrumented, counted):
    connection = connect(server.port)
    connection.request("GET", "/first")
    with pytest.raises(http.client.CannotSendRequest):
        connection.request("GET", "/second")
    assert connection.getresponse().read() == b"hello"  # the first response, now untraced
    first, second = spans(provider)
    assert (first.name.rsplit("/", 1)[1], first.status.status_code) == ("first", StatusCode.ERROR)
    assert first.status.description == "No response was read before the next request on the connection"
    assert (second.name.rsplit("/", 1)[1], second.status.status_code) == ("second", StatusCode.ERROR)
    assert second.events[0].attributes["exception.type"].endswith("CannotSendRequest")
    assert not hasattr(connection, "_otel_span")
    counted.verify()


def test_a_span_taken_by_another_thread_is_not_ended_again(provider, counted):
    """Thread B's request fails after thread A's getresponse took B's span off the
    shared connection (and ended it): B leaves the span to A."""
    ctx = InstrumentationContext(provider.get_tracer("test"), None, None)
    traced_request, traced_getresponse = module._create_request_wrapper(ctx), module._create_getresponse_wrapper(ctx)
    connection = http.client.HTTPConnection("127.0.0.1", 1)

    class Response:
        status = 200

        def getheader(self, name, default=None):
            return default

    traced_request(lambda *a, **k: None, connection, ("GET", "/a"), {})  # thread A

    def request_b(*args, **kwargs):  # thread B, interrupted by thread A's getresponse
        traced_getresponse(lambda: Response(), connection, (), {})
        raise ConnectionResetError("reset")

    with pytest.raises(ConnectionResetError):
        traced_request(request_b, connection, ("GET", "/b"), {})
    a, b = spans(provider)
    assert a.name.endswith("/a") and a.status.description == "No response was read before the next request on the connection"
    assert b.name.endswith("/b") and b.status.status_code is StatusCode.OK and b.events == ()
    assert not hasattr(connection, "_otel_span")
    counted.verify()


class Answer:
    """A response with status 200 and no headers."""

    status = 200

    def getheader(self, name, default=None):
        return default


class PausingPort(http.client.HTTPConnection):
    """A connection whose `port`, read on the thread `pause_in` while the connection
    holds a span (as the request's attributes are written), waits for `go_on`, once."""

    def __init__(self):
        self.pause_in, self.reached, self.go_on = None, threading.Event(), threading.Event()
        super().__init__("127.0.0.1", 8080)

    @property
    def port(self):
        if threading.current_thread() is self.pause_in and "_otel_span" in vars(self):
            self.pause_in = None
            self.reached.set()
            assert self.go_on.wait(60)
        return self._port

    @port.setter
    def port(self, value):
        self._port = value


def take_by_request(traced_request, traced_getresponse, connection):
    traced_request(lambda *a, **k: None, connection, ("GET", "/b"), {})
    traced_getresponse(Answer, connection, (), {})  # /b's own span ends too


def take_by_getresponse(traced_request, traced_getresponse, connection):
    traced_getresponse(Answer, connection, (), {})


@pytest.mark.parametrize("take", [take_by_request, take_by_getresponse])
@pytest.mark.parametrize("pause", ["request hook", "attributes"])
def test_a_span_taken_while_its_request_writes_to_it_ends_after_the_last_write(provider, counted, pause, take):
    """Thread A's request holds its span on the connection and is still writing to
    it (in its request hook, or while its attributes are set) when the main thread
    takes the span off the connection, by the next request or by getresponse. The
    span ends once, after A's last write."""
    connection = PausingPort()
    reached, go_on = (threading.Event(), threading.Event()) if pause == "request hook" else (connection.reached, connection.go_on)

    def request_hook(span, info):
        if threading.current_thread() is writer:
            reached.set()
            assert go_on.wait(60)
            span.set_attribute("hook.after_pause", True)

    ctx = InstrumentationContext(provider.get_tracer("test"), request_hook if pause == "request hook" else None, None)
    traced_request, traced_getresponse = module._create_request_wrapper(ctx), module._create_getresponse_wrapper(ctx)
    sent = []
    writer = threading.Thread(target=traced_request, args=(lambda *a, **k: sent.append(a), connection, ("GET", "/a"), {}))
    if pause == "attributes":
        connection.pause_in = writer
    writer.start()
    assert reached.wait(60)
    take(traced_request, traced_getresponse, connection)
    go_on.set()
    writer.join(60)
    assert not writer.is_alive() and sent == [("GET", "/a")]
    [a] = [span for span in spans(provider) if span.name.endswith("/a")]
    assert a.attributes["http.request.method"] == "GET" and a.attributes["server.port"] == 8080
    if pause == "request hook":
        assert a.attributes["hook.after_pause"] is True
    if take is take_by_request:
        assert a.status.description == "No response was read before the next request on the connection"
    else:
        assert a.status.status_code is StatusCode.OK and a.attributes["http.response.status_code"] == 200
    assert not hasattr(connection, "_otel_span")
    counted.verify()


@pytest.mark.parametrize("then", [None, ValueError("hook failed"), KeyboardInterrupt()], ids=repr)
def test_a_request_hook_that_takes_its_own_span_off_the_connection(provider, counted, then):
    """The hook sends the next request on the same connection, which takes the
    hook's own span; the hook then writes to that span and returns or raises. The
    span ends once, after that write, with the outcome that the request which took
    it recorded; what the hook raises reaches the caller, and nothing is sent for
    /a."""
    connection = http.client.HTTPConnection("127.0.0.1", 8080)

    def request_hook(span, info):
        if info.url.endswith("/a"):
            take_by_request(traced_request, traced_getresponse, connection)
            span.set_attribute("hook.after_take", True)
            if then is not None:
                raise then

    ctx = InstrumentationContext(provider.get_tracer("test"), request_hook, None)
    traced_request, traced_getresponse = module._create_request_wrapper(ctx), module._create_getresponse_wrapper(ctx)
    sent = []
    if then is None:
        traced_request(lambda *a, **k: sent.append(a), connection, ("GET", "/a"), {})
    else:
        with pytest.raises(type(then)):
            traced_request(lambda *a, **k: sent.append(a), connection, ("GET", "/a"), {})
    assert sent == ([("GET", "/a")] if then is None else [])
    [a] = [span for span in spans(provider) if span.name.endswith("/a")]
    assert a.attributes["hook.after_take"] is True and a.events == ()
    assert a.status.description == "No response was read before the next request on the connection"
    assert not hasattr(connection, "_otel_span")
    counted.verify()


# http.client is not made for threads: racing connections leave sockets and
# half-built responses behind, which only warn.
@pytest.mark.filterwarnings("ignore::ResourceWarning", "ignore::pytest.PytestUnraisableExceptionWarning")
def test_threads_sharing_a_connection_end_every_span_once(server, provider, instrumented, counted):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    start = threading.Barrier(16)

    def work():
        start.wait()
        for i in range(25):
            try:
                connection.request("GET", f"/shared/{i}")
                connection.getresponse().read()
            except Exception:  # any error, but no span lost or ended twice
                connection.close()

    threads = [threading.Thread(target=work) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    connection.close()
    leftover = getattr(connection, "_otel_span", None)
    if leftover is not None:  # the last request's response was never read
        connection.request("GET", "/last")
        connection.getresponse().read()
    assert len(counted.started) >= 16 * 25
    counted.verify()
    gc.collect()  # the sockets the races left behind are closed here, under this test's filters


class Shifty(str):
    """A target whose text is not what it holds."""

    def __str__(self):
        return Longer("/a/much/longer/path?token=1")


class Longer(str):
    def __str__(self):
        return "x"


@pytest.mark.parametrize("connection", [http.client.HTTPConnection("127.0.0.1", 8080),
                                        http.client.HTTPConnection(Shifty("h"), 8080)])
def test_targets_whose_text_differs_from_their_value(provider, connection):
    ctx = InstrumentationContext(provider.get_tracer("test"), None, None)
    traced_request = module._create_request_wrapper(ctx)

    def refused(*args, **kwargs):
        raise ConnectionRefusedError(111, "Connection refused")

    with pytest.raises(ConnectionRefusedError):
        traced_request(refused, connection, ("GET", Shifty("/p")), {})
    [span] = spans(provider)
    assert span.name.endswith("/a/much/longer/path?token=REDACTED") and "token=1" not in span.name
