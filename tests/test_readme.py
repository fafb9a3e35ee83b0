"""The README works as written, and so does every guide under docs/ (the
architecture's included, and any guide added later) and the benchmarks'
bench/README.md.

Every ```python block of them runs as it stands, in a fresh interpreter and a
directory of its own, with what a host provides through the environment variables
that the documents name: a fresh PostgreSQL database, Redis database 11, the
signing key and base32 encryption variables, and an OTLP/HTTP collector (this
test's own, which records what reaches it). A block's comment line
"# output: TEXT" names a line that the block prints. The shell commands that
the documents give for generating the encryption variables make values that the
library accepts, every dotted `vexa_core....` name the documents give is a
module or a name in one, every relative link in them reaches a file, and a
heading of it where the link names one, and the README links to every guide."""

import base64
import http.server
import importlib
import os
import re
import secrets
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import redis

from tests.bounds import PROCESS_SECONDS
ROOT = Path(__file__).resolve().parent.parent
GUIDES = sorted(path.relative_to(ROOT).as_posix() for path in (ROOT / "docs").glob("**/*.md"))
DOCUMENTS = {name: (ROOT / name).read_text() for name in ["README.md", *GUIDES, "bench/README.md"]}
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
HEADING = re.compile(r"^#+ (.+)$", re.M)
OUTPUT = re.compile(r"^\s*# output: (.+)$", re.M)
REDIS_DB = 11


def _blocks(language):
    """(heading above the block, code) of every block in `language`; the heading
    of a block outside the README names its document."""
    found = []
    for name, text in DOCUMENTS.items():
        for match in FENCE.finditer(text):
            if match[1] == language:
                headings = HEADING.findall(text, 0, match.start())
                heading = headings[-1] if headings else "top"
                found.append((heading if name == "README.md" else f"{name}: {heading}", match[2]))
    return found


PYTHON = _blocks("python")


class Collector(http.server.BaseHTTPRequestHandler):
    """An OTLP/HTTP collector that records the path and size of every export."""

    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.received.append((self.path, self.headers["Content-Type"], len(body)))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def collector():
    Collector.received = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_port}", Collector.received
    server.shutdown()
    server.server_close()


def test_the_readme_has_its_blocks():
    headings = [heading for heading, _ in PYTHON]
    assert len(PYTHON) >= 6, headings
    assert sum("# output: " in code for _, code in PYTHON) >= 5
    # The README's own host prints what it shows.
    assert any(match[1] == "python" and OUTPUT.search(match[2]) for match in FENCE.finditer(DOCUMENTS["README.md"]))


def test_the_readme_links_every_guide():
    assert len(GUIDES) >= 6, GUIDES
    linked = {(ROOT / target.partition("#")[0]).resolve() for target in LINK.findall(_prose(DOCUMENTS["README.md"]))}
    assert not [guide for guide in GUIDES if (ROOT / guide).resolve() not in linked]


@pytest.mark.parametrize("heading, code", PYTHON, ids=[f"{i}-{heading}" for i, (heading, _) in enumerate(PYTHON)])
def test_the_block_runs_as_written(heading, code, tmp_path, database_url, collector, forget_token_state):
    endpoint, received = collector
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("VEXA_AUTH_", "AUTH_", "REDIS_", "OTEL_"))}
    environment.update(
        DATABASE_AUTHENTICATION_URL=database_url,
        AUTH_SECRET_KEY=secrets.token_urlsafe(32),
        VEXA_AUTH_ENCRYPTION_PASSWORD=base64.b32encode(secrets.token_bytes(20)).decode(),
        VEXA_AUTH_ENCRYPTION_SALT=base64.b32encode(secrets.token_bytes(20)).decode(),
        REDIS_HOST="127.0.0.1",
        REDIS_PORT="6379",
        REDIS_DB=str(REDIS_DB),
        OTLP_TRACES_ENDPOINT=f"{endpoint}/v1/traces",
    )
    try:
        process = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=environment,
            timeout=PROCESS_SECONDS,
        )
    finally:
        forget_token_state(database_url, redis.Redis(host="127.0.0.1", port=6379, db=REDIS_DB))
    assert process.returncode == 0, f"{heading}\n{process.stdout}\n{process.stderr}"
    printed = process.stdout.splitlines()
    for line in OUTPUT.findall(code):
        assert line in printed, f"{heading}: {line!r} not printed\n{process.stdout}\n{process.stderr}"
    if "OTLP_TRACES_ENDPOINT" in code:
        # The spans reached the collector, at the path the document gives.
        assert received and all(path == "/v1/traces" for path, _, _ in received), received
        assert all(kind == "application/x-protobuf" and size > 0 for _, kind, size in received), received


def test_the_generating_commands_make_valid_encryption_variables():
    [block] = [code for _, code in _blocks("sh") if "base32" in code]
    commands = [line for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    assert len(commands) >= 2
    for command in commands:
        value = subprocess.run(["bash", "-c", command], capture_output=True, text=True, check=True).stdout.strip()
        assert len(base64.b32decode(value)) >= 20, (command, value)


def _resolve(dotted):
    """The module of that name, else the attribute of the module above it."""
    try:
        return importlib.import_module(dotted)
    except ModuleNotFoundError as error:
        if error.name != dotted:
            raise
    parent, _, name = dotted.rpartition(".")
    return getattr(importlib.import_module(parent), name)


def test_every_dotted_name_exists():
    names = sorted({name for text in DOCUMENTS.values() for name in re.findall(r"`(vexa_core(?:\.\w+)+)`", text)})
    assert len(names) > 30
    missing = []
    for dotted in names:
        try:
            _resolve(dotted)
        except (ImportError, AttributeError) as error:
            missing.append(f"{dotted}: {error!r}")
    assert not missing


LINK = re.compile(r"\]\(([^)\s]+)\)")


def _anchor(heading):
    """The anchor that a Markdown renderer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def _prose(text):
    """The text without its fenced blocks, whose "#" lines are no headings."""
    return FENCE.sub("", text)


def test_every_relative_link_resolves():
    checked, broken = 0, []
    for name, text in DOCUMENTS.items():
        for target in LINK.findall(_prose(text)):
            if re.match(r"\w+:", target):
                continue
            path, _, anchor = target.partition("#")
            file = (ROOT / name).parent / path if path else ROOT / name
            checked += 1
            if not file.is_file():
                broken.append(f"{name}: {target} (no file)")
            elif anchor and anchor not in {_anchor(h) for h in HEADING.findall(_prose(file.read_text()))}:
                broken.append(f"{name}: {target} (no heading)")
    assert checked >= 60
    assert not broken
