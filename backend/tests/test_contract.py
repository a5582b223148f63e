"""The calls the desktop shell makes, against the wheel installed in a fresh venv.

The shell needs Python 3.12 or newer, so these run on such an interpreter when the
machine has one (scripts/setup provides it), with the snippets exactly as the shell
sends them, the stack environment it sets, and the data directory as working directory.
"""

from __future__ import annotations

import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

PORT_AND_TOKEN = "from backend.lib import config\nfrom backend.lib.devices import store\nprint(config.API_PORT)\nprint(store.local_token())\n"
TOKEN_SNIPPET = "from backend.lib.devices import store\nprint(store.local_token())\n"
RUN_COUNT = "from backend.lib.runs import store\nprint(len(store.list_running_runs()))\n"


def newer_python() -> str | None:
    candidates = []
    for directory in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/local/bin", "/usr/bin"]:
        candidates += sorted(glob.glob(os.path.join(directory, "python3.1[2-9]")), reverse=True)
    for candidate in candidates:
        try:
            ok = subprocess.run([candidate, "-c", "import sys, venv; sys.exit(sys.version_info < (3, 12))"],
                                capture_output=True, timeout=30).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            continue
        if ok:
            return candidate
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    base = newer_python()
    if base is None:
        pytest.skip("no Python 3.12 or newer on this machine (scripts/setup provides one)")
    work = tmp_path_factory.mktemp("contract")
    wheel_dir = work / "wheel"
    subprocess.run([sys.executable, str(ROOT / "backend" / "build_wheel.py"), str(wheel_dir)], check=True,
                   capture_output=True, timeout=60)
    (wheel,) = wheel_dir.glob("backend-*.whl")
    venv = work / "runtime"
    subprocess.run([base, "-m", "venv", str(venv)], check=True, capture_output=True, timeout=300)
    python = venv / "bin" / "python3"
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--disable-pip-version-check", str(wheel)],
                   check=True, capture_output=True, timeout=300)
    return python


@pytest.fixture()
def stack(tmp_path, venv_python):
    home = tmp_path / "home"
    data = home / ".brindle"
    (data / "logs").mkdir(parents=True)
    resources = tmp_path / "resources"
    # The shell's environment: its own (minus anything pointing at this checkout) plus
    # the four pairs of the stack environment.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "AUTH_TOKEN", "BRINDLE_API_PORT")}
    env.update(HOME=str(home), PACKAGED="1", DIST_DIR=str(resources / "dist"), FRPC=str(resources / "frpc"),
               PATH=os.environ.get("PATH", ""))
    return {"python": str(venv_python), "env": env, "data": data, "home": home}


def probe(stack, code, extra=None):
    result = subprocess.run([stack["python"], "-c", code], env={**stack["env"], **(extra or {})},
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode("utf-8").strip()


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def test_snippets_on_a_fresh_install(stack):
    # Before anything ran: the default port and an empty token, and no runs.
    assert probe(stack, PORT_AND_TOKEN).split("\n") == ["8710"]
    assert probe(stack, TOKEN_SNIPPET) == ""
    assert probe(stack, RUN_COUNT) == "0"


def test_tenant_without_a_service_gives_the_reason_on_the_last_line(stack):
    result = subprocess.run([stack["python"], "-m", "backend.lib.tenant", "register"], cwd=stack["data"],
                            env=stack["env"], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode != 0
    lines = [l for l in result.stderr.decode().splitlines() if l.strip()]
    assert lines[-1] == "tenant: no tunnel service is configured for this install"
    assert not (stack["data"] / "frpc-tunnel.toml").exists()


def test_launcher_lifecycle_as_the_shell_drives_it(stack):
    port = free_port()
    token = "contract-token-0123456789"
    # A setting may change the port; the shell reads whatever line 1 says.
    env = {**stack["env"], "BRINDLE_API_PORT": str(port)}
    stack = {**stack, "env": env}
    assert probe(stack, PORT_AND_TOKEN).split("\n")[0] == str(port)
    log = open(stack["data"] / "logs" / "desktop.log", "ab")
    launcher = subprocess.Popen([stack["python"], "-m", "backend.services.launch"], cwd=stack["data"],
                                env={**env, "AUTH_TOKEN": token}, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log, process_group=0)
    try:
        deadline = time.monotonic() + 90
        while not accepts(port):
            assert launcher.poll() is None, "the launcher exited"
            assert time.monotonic() < deadline, "nothing answered"
            time.sleep(0.2)
        deadline = time.monotonic() + 10
        while (value := probe(stack, TOKEN_SNIPPET)) == "":
            assert time.monotonic() < deadline, "no local device token was written"
            time.sleep(0.3)
        assert value == token
        assert probe(stack, PORT_AND_TOKEN).split("\n") == [str(port), token]
        assert probe(stack, RUN_COUNT) == "0"
        assert (stack["data"] / "logs" / "supervisord.log").is_file()
        started = time.monotonic()
        os.killpg(launcher.pid, signal.SIGTERM)
        assert launcher.wait(45) == 0
        print(f"launcher stopped in {time.monotonic() - started:.2f} s")
        time.sleep(0.2)
        with pytest.raises(ProcessLookupError):
            os.killpg(launcher.pid, 0)
    finally:
        if launcher.poll() is None:
            os.killpg(launcher.pid, signal.SIGKILL)
            launcher.wait()
        log.close()
