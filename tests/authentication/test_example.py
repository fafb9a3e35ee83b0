"""The example host runs the whole authentication flow and shows each step."""

import os
import subprocess
import sys
from pathlib import Path

from tests.bounds import PROCESS_SECONDS
HOST = Path(__file__).parents[2] / "examples" / "host.py"


def test_the_example_host_runs_the_whole_flow(database_url):
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("VEXA_AUTH_", "AUTH_", "REDIS_"))}
    environment.update(DATABASE_AUTHENTICATION_URL=database_url, REDIS_DB="11")
    process = subprocess.run([sys.executable, str(HOST)], capture_output=True, text=True, env=environment,
                             timeout=PROCESS_SECONDS)
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    assert "  not set, so generated for this run: VEXA_AUTH_ENCRYPTION_PASSWORD, VEXA_AUTH_ENCRYPTION_SALT, AUTH_SECRET_KEY" in lines
    assert "  init_auth_services: schema at version 7, services in vexa_core.authentication.service" in lines
    steps = [line.split(" ", 1)[0] for line in lines if line[:1].isdigit()]
    assert steps == ["1.", "2.", "3.", "4.", "5.", "6."]
    assert lines[-1] == "6. verify again: refused with UnauthorizedException 401 'Token not found.'"
    assert "(the new user)" in next(line for line in lines if line.startswith("4."))
    # Keys and tokens are shown in part only.
    for line in lines:
        if line.startswith(("1.", "2.", "3.")):
            assert "..." in line
