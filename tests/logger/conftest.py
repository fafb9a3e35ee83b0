import gzip
import http.server
import json
import socket
import threading
import time

import pytest


class NerService(http.server.BaseHTTPRequestHandler):
    """A stand-in for the NER service; the path picks its behaviour."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.requests.append({"path": self.path, "headers": dict(self.headers), "body": raw})
        text = json.loads(raw)["text"] if raw else ""
        status, content_type, answer = 200, "application/json", None
        if self.path == "/object":
            answer = {"masked": text.replace("secret", "******"), "score": 1}
        elif self.path == "/missing":
            answer = {"other": "x"}
        elif self.path == "/number":
            answer = {"masked": 42}
        elif self.path == "/array":
            answer = ["masked", text]
        elif self.path == "/error":
            status, answer = 500, {"masked": "never used"}
        elif self.path == "/not-json":
            content_type, answer = "text/plain", "masked"
        elif self.path == "/slow":
            time.sleep(3.6)
            answer = {"masked": "too late"}
        elif self.path in self.crafted:
            return self.crafted_answer(text)
        elif self.path in self.stalling:
            return self.stall(text)
        data = (json.dumps(answer) if content_type == "application/json" else answer).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass

    # Answers that a broken or hostile service may send: none of them may raise out
    # of a logging call.
    crafted = {
        "/deep": (200, {}, b"[" * 100_000 + b"]" * 100_000),
        "/big-number": (200, {}, b"1" * 5_000),
        "/bad-redirect": (307, {"Location": "http://[::1/x"}, b""),
        "/undecodable-redirect": (307, {"Location": "http://a\xff\xfe.io/x"}, b""),
        "/not-gzip": (200, {"Content-Encoding": "gzip"}, b"plain"),
    }

    def crafted_answer(self, text):
        status, headers, data = self.crafted[self.path]
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    # Answers that keep the client waiting past its time-out while every single
    # read on the socket returns in time.
    stalling = {"/one-byte-a-second", "/late-then-silent", "/redirect-each-second", "/gzip", "/chunked", "/moved"}

    def stall(self, text):
        answer = json.dumps({"masked": text.replace("secret", "******")}).encode()
        try:
            if self.path == "/one-byte-a-second":
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                for byte in answer:
                    self.wfile.write(bytes([byte]))
                    time.sleep(1)
            elif self.path == "/late-then-silent":
                time.sleep(2.5)
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer[:1])
                time.sleep(6)
            elif self.path == "/redirect-each-second":
                time.sleep(1)
                self.send_response(307)
                self.send_header("Location", "/redirect-each-second")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path == "/moved":  # answered well, at another address
                self.send_response(307)
                self.send_header("Location", "/object")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path == "/gzip":
                data = gzip.compress(answer)
                self.send_response(200)
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            elif self.path == "/chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for piece in (answer[:5], answer[5:]):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
        except OSError:  # the client gave up
            pass

    def log_message(self, *args):
        pass


@pytest.fixture(scope="session")
def ner_service():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NerService)
    server.daemon_threads = True
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.url = f"http://127.0.0.1:{server.server_address[1]}"
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def ner(ner_service):
    ner_service.requests.clear()
    return ner_service


@pytest.fixture
def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
