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
        data = (json.dumps(answer) if content_type == "application/json" else answer).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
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
