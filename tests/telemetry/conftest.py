"""Local stand-ins for the services telemetry talks to: an OTLP collector (over
HTTP and over gRPC) and a Sentry endpoint taking envelopes, on 127.0.0.1."""

import gzip
import json
import threading
import zlib
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class Received:
    """What a stand-in server was sent, safe to read while it runs."""

    def __init__(self):
        self._lock = threading.Lock()
        self._items = []
        self._arrived = threading.Condition(self._lock)

    def add(self, item):
        with self._arrived:
            self._items.append(item)
            self._arrived.notify_all()

    def items(self):
        with self._lock:
            return list(self._items)


def _span_names(request):
    return [span.name for resource in request.resource_spans for scope in resource.scope_spans for span in scope.spans]


def _decoded(body, encoding):
    if encoding == "gzip":
        return gzip.decompress(body)
    if encoding == "deflate":
        return zlib.decompress(body)
    return body


class _Server:
    def __init__(self, handler):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def otlp_http_collector():
    """An OTLP/HTTP collector taking POST /v1/traces. `.endpoint` is its traces URL,
    `.span_names()` the names of the spans received, `.headers` the request headers."""
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
        ExportTraceServiceRequest,
        ExportTraceServiceResponse,
    )

    received = Received()
    headers = Received()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path != "/v1/traces":
                self.send_response(404)
                self.end_headers()
                return
            request = ExportTraceServiceRequest()
            request.ParseFromString(_decoded(body, self.headers.get("Content-Encoding")))
            headers.add(dict(self.headers))
            for name in _span_names(request):
                received.add(name)
            reply = ExportTraceServiceResponse().SerializeToString()
            self.send_response(200)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = _Server(Handler)
    server.endpoint = f"http://127.0.0.1:{server.port}/v1/traces"
    server.span_names = received.items
    server.headers = headers.items
    yield server
    server.close()


@pytest.fixture
def otlp_grpc_collector():
    """An OTLP/gRPC collector (plain text). `.endpoint` is its address as an http URL."""
    import grpc
    from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc

    received = Received()

    class TraceService(trace_service_pb2_grpc.TraceServiceServicer):
        def Export(self, request, context):
            for name in _span_names(request):
                received.add(name)
            return trace_service_pb2.ExportTraceServiceResponse()

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    trace_service_pb2_grpc.add_TraceServiceServicer_to_server(TraceService(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()

    class Collector:
        endpoint = f"http://127.0.0.1:{port}"
        span_names = staticmethod(received.items)

    yield Collector
    server.stop(None)


@pytest.fixture
def sentry_server():
    """A Sentry endpoint taking envelopes. `.dsn` points at it; `.items()` gives
    the envelope items received as (header, payload) pairs of parsed JSON."""
    received = Received()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = _decoded(self.rfile.read(int(self.headers.get("Content-Length", 0))), self.headers.get("Content-Encoding"))
            if self.path.endswith("/envelope/"):
                lines = body.split(b"\n")
                # The envelope header, then a header line and a payload line per item.
                for header, payload in zip(lines[1::2], lines[2::2]):
                    try:
                        received.add((json.loads(header), json.loads(payload)))
                    except ValueError:
                        received.add((json.loads(header), payload))
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    server = _Server(Handler)
    server.dsn = f"http://public@127.0.0.1:{server.port}/1"
    server.items = received.items
    yield server
    server.close()
