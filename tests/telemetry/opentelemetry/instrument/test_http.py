import dataclasses
import datetime
import http.client
import http.server
import inspect
import ipaddress
import socket
import ssl
import threading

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
         [("X-A", "2"), ("TraceParent", "other")]),
        (lambda c: c.request(method="GET", url="/h", body=None, headers={"X-A": "2"}, encode_chunked=False),
         [("X-A", "2")]),
    ],
)
def test_headers_sent(connect, server, provider, instrumented, call, sent):
    """The caller's headers, merged with the injected trace context: an entry of
    exactly the same name is replaced, one that differs in letter case stays."""
    connection = connect(server.port)
    call(connection)
    connection.getresponse().read()
    path, headers = server.seen[-1]
    [span] = spans(provider)
    traceparent = f"00-{span.context.trace_id:032x}-{span.context.span_id:016x}-{span.context.trace_flags:02x}"
    standard = {"Host", "Accept-Encoding", "Content-Length"}
    assert sorted((n, v) for n, v in headers if n not in standard) == sorted([*sent, ("traceparent", traceparent)])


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


def test_unread_response_leaves_its_span_open(connect, server, provider, instrumented):
    connection = connect(server.port)
    connection.request("GET", "/first")
    first = connection._otel_span
    connection.close()
    connection.request("GET", "/second")
    connection.getresponse().read()
    [span] = spans(provider)
    assert span.name.endswith("/second") and first.is_recording()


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
    assert RequestInfo.__doc__ == "Container for HTTP request information passed to request hooks."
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
