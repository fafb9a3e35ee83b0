"""The request paths end to end: one uvicorn server (one worker) with a FastAPI app
that serves each request path twice, through the library and through the fastest
plain-Python stack (reference/lean_stack.py), driven by wrk over the loopback
interface at 1, 8 and 64 connections, the library's and the fastest stack's runs
taking turns; reports the requests per second of each and library / fastest.

    python -m bench.lean_http [--seconds 5] [--rounds 2]

Each request path is one GET that carries the client key in X-API-Key and the access token
in Authorization ("Bearer ..."), answered by an ordinary (not async) FastAPI
endpoint, as for any blocking call: FastAPI runs it on its thread pool. A refusal
is answered with the error's status code (the library's and the fastest stack's
exceptions carry one; the JWT library's errors are 401).

Needs wrk (Debian: `apt-get install -y wrk`) and uvicorn with its fast parts
(`pip install -c constraints.txt uvicorn httptools uvloop` in the environment);
without them it says so and stops. PostgreSQL and Redis as for bench.lean.
"""

import argparse
import importlib.util
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

from joserfc import jwt
from joserfc.errors import JoseError
from joserfc.jwk import OctKey

from bench.lean import DRIVER, fastest_stack
from reference import lean_stack
from reference.environment import SECRET_KEY, scratch_world

CONNECTIONS = (1, 8, 64)


def missing_tools():
    missing = []
    if shutil.which("wrk") is None:
        missing.append("wrk (Debian: apt-get install -y wrk)")
    try:
        import fastapi  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError:
        missing.append("uvicorn and FastAPI (pip install -c constraints.txt uvicorn httptools uvloop fastapi)")
    return missing


def app_for(stacks):
    """The FastAPI app: for each stack (prefix: (verify, is_api_key_valid, its errors)),
    GET /<prefix>/verify and GET /<prefix>/valid."""
    from fastapi import FastAPI, Header
    from fastapi.responses import JSONResponse

    app = FastAPI()

    def routes(prefix, verify, is_valid, errors):
        def refusal(error):
            return JSONResponse({"detail": str(error)}, status_code=getattr(error, "status_code", 401))

        @app.get(f"/{prefix}/verify")
        def verify_route(x_api_key: str = Header(), authorization: str = Header()):
            try:
                return {"user_id": str(verify(x_api_key, authorization.removeprefix("Bearer ")))}
            except errors as error:
                return refusal(error)

        @app.get(f"/{prefix}/valid")
        def valid_route(x_api_key: str = Header()):
            try:
                return {"valid": is_valid(x_api_key)}
            except errors as error:
                return refusal(error)

    for prefix, (verify, is_valid, errors) in stacks.items():
        routes(prefix, verify, is_valid, errors)
    return app


class Server:
    """uvicorn serving the app on a free loopback port, in a thread of this process."""

    def __init__(self, app):
        import uvicorn

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        config = uvicorn.Config(app, host="127.0.0.1", port=self.port, workers=1, log_level="warning",
                                access_log=False)
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, daemon=True)

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + 20
        while not self.server.started:
            if time.monotonic() > deadline or not self.thread.is_alive():
                raise RuntimeError("uvicorn did not start")
            time.sleep(0.05)
        import uvicorn

        loop = "uvloop" if importlib.util.find_spec("uvloop") else "asyncio"
        print(f"uvicorn {uvicorn.__version__}: HTTP by {self.server.config.http_protocol_class.__name__}, {loop} loop")
        return self

    def __exit__(self, *exc):
        self.server.should_exit = True
        self.thread.join(20)


def answer(port, path, headers):
    """The status and body of one request."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def wrk(port, path, headers, connections, seconds):
    """Requests per second, and the count of answers that are no 2xx."""
    command = ["wrk", f"-t{min(connections, 2)}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s"]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    output = subprocess.run(command + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                            timeout=seconds + 30, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
    refused = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
    return rate, int(refused.group(1)) if refused else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=5, help="per wrk run (default 5)")
    parser.add_argument("--rounds", type=int, default=2, help="runs of each stack per request path and connection count")
    arguments = parser.parse_args()
    missing = missing_tools()
    if missing:
        print("bench.lean_http skipped: missing " + "; ".join(missing))
        return

    from vexa_core.exception.base import VexaException

    with scratch_world(driver=DRIVER) as world:
        lib, fastest = world.library, fastest_stack(world)
        api_key = world.client.api_key
        user = lib.create_user_service.create_user(api_key, f"http-{uuid.uuid4().hex[:8]}")
        token = lib.create_token_service.create_token(user).token
        signing_key = OctKey.import_key(SECRET_KEY)
        unknown = jwt.encode({"alg": "HS256"}, {"sub": str(user.id), "jti": str(uuid.uuid4())}, signing_key)
        forged = jwt.encode({"alg": "HS256"}, {"sub": str(user.id), "jti": str(uuid.uuid4())},
                            OctKey.import_key("another-signing-key-0123456789abcdefghij"))
        wrong_key = api_key[:-1] + ("A" if api_key[-1] != "A" else "B")
        app = app_for({
            "library": (lib.verify_token_service.verify_token_and_get_user_id, lib.verify_client_service.is_api_key_valid,
                        (VexaException, JoseError)),
            "fastest": (fastest.verify_token_and_get_user_id, fastest.is_api_key_valid,
                        (lean_stack.ServiceError, JoseError)),
        })
        # (request path, URL path, headers, the status both must answer)
        cases = [
            ("verify, warm cache", "verify", {"X-API-Key": api_key, "Authorization": f"Bearer {token}"}, 200),
            ("verify, bad signature", "verify", {"X-API-Key": api_key, "Authorization": f"Bearer {forged}"}, 401),
            ("verify, unknown token", "verify", {"X-API-Key": api_key, "Authorization": f"Bearer {unknown}"}, 401),
            ("verify, wrong API key", "verify", {"X-API-Key": wrong_key, "Authorization": f"Bearer {token}"}, 404),
            ("is_api_key_valid", "valid", {"X-API-Key": api_key}, 200),
        ]
        with Server(app) as server:
            for label, path, headers, status in cases:
                answers = {prefix: answer(server.port, f"/{prefix}/{path}", headers) for prefix in ("library", "fastest")}
                assert answers["library"] == answers["fastest"] and answers["library"][0] == status, (label, answers)
            print(f"\nend to end, wrk {arguments.seconds} s per run, {arguments.rounds} runs of each stack, interleaved"
                  f" (requests per second)")
            print(f"{'request path':34} {'connections':>11} {'library':>10} {'fastest':>10} {'library/fastest':>16}")
            for label, path, headers, status in cases:
                for connections in CONNECTIONS:
                    rates = {"library": [], "fastest": []}
                    order = ["library", "fastest"]
                    for _ in range(arguments.rounds):
                        for prefix in order:
                            rate, refused = wrk(server.port, f"/{prefix}/{path}", headers, connections,
                                                arguments.seconds)
                            if (refused > 0) != (status >= 300):
                                raise AssertionError(f"{label}, {prefix}: {refused} answers other than {status}")
                            rates[prefix].append(rate)
                        order.reverse()
                    library, fastest_rate = (statistics.median(rates[p]) for p in ("library", "fastest"))
                    print(f"{label:34} {connections:>11} {library:>10,.0f} {fastest_rate:>10,.0f}"
                          f" {library / fastest_rate:>16.2f}")
        fastest.engine.dispose()


if __name__ == "__main__":
    sys.exit(main())
