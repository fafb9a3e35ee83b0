import datetime
import gzip
import http.server
import ipaddress
import json
import logging
import socket
import ssl
import threading
import time
import urllib.parse

import pytest

# How long a stand-in service that stalls keeps its client waiting: far past the
# bound that the tests set on a logging call (BOUND in the test module), so that
# only the handler's own time-out can end such a call within it. A stall ends at
# once when the session's services stop.
STALL_SECONDS = 60


@pytest.fixture
def logger(request):
    """A fresh logger of the test's own that passes nothing on, and a handler for it
    (`logger.keeper`, added by the test) that keeps in `logger.seen` every record
    that reaches it, as the test module's `kept(record)` reads a record."""
    log = logging.getLogger(f"test.{request.module.__name__.rpartition('.')[2]}.{request.node.name}")
    log.setLevel(logging.DEBUG)
    log.propagate = False
    seen = []
    keeper = logging.Handler()
    kept = request.module.kept
    keeper.emit = lambda r: seen.append(kept(r))
    log.seen, log.keeper = seen, keeper
    yield log
    log.handlers.clear()


class NerService(http.server.BaseHTTPRequestHandler):
    """A stand-in for the NER service; the path picks its behaviour."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):
        # A request through a forwarding proxy names the whole URL.
        self.path = urllib.parse.urlsplit(self.path).path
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
        elif self.path == "/slow":  # far past the client's time-out
            if self.pause(STALL_SECONDS):
                return
            answer = {"masked": "too late"}
        elif self.path in self.crafted:
            return self.crafted_answer(text)
        elif self.path in self.stalling:
            return self.stall(text)
        elif self.path in self.dripped:
            return self.drip(text)
        data = (json.dumps(answer) if content_type == "application/json" else answer).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass

    def pause(self, seconds):
        """Waits `seconds`; True when the service stops meanwhile."""
        return self.server.stopping.wait(seconds)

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
            if self.path == "/one-byte-a-second":  # padded to a minute's worth of bytes
                answer = answer.ljust(STALL_SECONDS)
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                for byte in answer:
                    self.wfile.write(bytes([byte]))
                    if self.pause(1):
                        return
            elif self.path == "/late-then-silent":  # the head and a byte after a second, then nothing
                if self.pause(1):
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer[:1])
                self.pause(STALL_SECONDS)
            elif self.path == "/redirect-each-second":  # as many times as the client follows
                if self.pause(1):
                    return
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

    # Answers of which one line (the status line, a header, the size of a chunk)
    # comes a byte at a time, each byte in time for the read that waits for it, the
    # line as a whole in a minute: (sent at once, sent a byte every half second,
    # sent at once).
    dripped = {
        "/drip-status-line": (b"", b"HTTP/1.1 200 " + b"O" * 105 + b"\r\n", b"Content-Length: %d\r\n\r\n%s"),
        "/drip-header": (
            b"HTTP/1.1 200 OK\r\n", b"X-Padding: " + b"a" * 107 + b"\r\n", b"Content-Length: %d\r\n\r\n%s"
        ),
        "/drip-chunk-size": (
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"%x;" + b"x" * 115 + b"\r\n",
            b"%s\r\n0\r\n\r\n",
        ),
    }

    def drip(self, text):
        answer = json.dumps({"masked": text.replace("secret", "******")}).encode()
        head, slow, tail = self.dripped[self.path]
        if self.path == "/drip-chunk-size":
            slow, tail = slow % len(answer), tail % answer
        else:
            tail = tail % (len(answer), answer)
        try:
            self.wfile.write(head)
            for byte in slow:
                self.wfile.write(bytes([byte]))
                if self.pause(0.5):
                    return
            self.wfile.write(tail)
        except OSError:  # the client gave up
            pass

    def log_message(self, *args):
        pass


def serve(server):
    """Runs an HTTP server on a thread of its own until the session ends; then its
    stalled answers end at once."""
    server.daemon_threads = True
    server.requests = []
    server.stopping = threading.Event()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.stopping.set()
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="session")
def ner_service():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NerService)
    server.url = f"http://127.0.0.1:{server.server_address[1]}"
    yield from serve(server)


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A certificate authority made for the tests, and a certificate it signed for
    127.0.0.1 with its key: (authority, certificate, key) as PEM files."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    folder = tmp_path_factory.mktemp("tls")
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vexa_core test authority")])
    usage = dict.fromkeys(["content_commitment", "key_encipherment", "data_encipherment", "key_agreement",
                           "encipher_only", "decipher_only"], False)

    def certificate(subject, public_key):
        return (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(ca_name)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        )

    authority = (
        certificate(ca_name, ca_key.public_key())
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=False, key_cert_sign=True, crl_sign=True, **usage), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    server = (
        certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]), key.public_key())
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=False, crl_sign=False, **usage), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    paths = folder / "authority.pem", folder / "server.pem", folder / "server.key"
    paths[0].write_bytes(authority.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(server.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return tuple(str(p) for p in paths)


@pytest.fixture(scope="session")
def ner_tls_service(tls_files):
    """The stand-in service over HTTPS, with the test authority's certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls_files[1], tls_files[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NerService)
    # The handshake runs on the request's own thread, at its first read.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.url = f"https://127.0.0.1:{server.server_address[1]}"
    yield from serve(server)


@pytest.fixture
def trust_test_authority(tls_files, monkeypatch):
    """Has requests trust the test authority (as REQUESTS_CA_BUNDLE tells it to)."""
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", tls_files[0])


@pytest.fixture(scope="session")
def dripped_handshake():
    """The address of a TLS service that sends its side of the handshake a byte at a
    time, each byte in time for the read that waits for it."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    stop = threading.Event()

    def drip(connection):
        with connection:
            try:
                connection.recv(65536)  # the client's hello
                connection.sendall(b"\x16\x03\x03\x40\x00")  # a handshake record of 16 KiB follows
                for _ in range(16384):
                    if stop.is_set():
                        return
                    connection.sendall(b"\x00")
                    time.sleep(0.1)
            except OSError:  # the client gave up
                pass

    def accept():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except TimeoutError:
                continue
            connection.settimeout(None)
            threading.Thread(target=drip, args=(connection,), daemon=True).start()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"https://127.0.0.1:{listener.getsockname()[1]}"
    stop.set()
    thread.join()
    listener.close()


@pytest.fixture
def ner(ner_service):
    ner_service.requests.clear()
    return ner_service


@pytest.fixture
def ner_tls(ner_tls_service, trust_test_authority):
    ner_tls_service.requests.clear()
    return ner_tls_service


@pytest.fixture
def through_proxy(ner, monkeypatch):
    """Sends the requests for http:// URLs through the stand-in service, acting as
    a forwarding proxy (as HTTP_PROXY tells requests to)."""
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "http_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", ner.url)
    return "http://ner.invalid"


@pytest.fixture
def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
