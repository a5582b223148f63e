"""The launcher as the shell runs it: its own process group, SIGTERM to the group.

Each test starts `python -m backend.services.launch` with a temporary HOME and free
ports, talks to the real API and MCP server it supervises, and checks that a stop
leaves no process of the group (or of a running agent's group) behind.
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from backend.lib.runs import procs

ROOT = Path(__file__).resolve().parents[2]
TOKEN = "launcher-test-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def group_members(pgid):
    members = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2 :].split()
            if fields[2] == str(pgid) and fields[0] not in "ZX":
                members.append((int(entry.name), (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()))
    return members


class Launcher:
    def __init__(self, tmp_path, extra_env=None, prepare=None, ports=None, lifeline=False, home=None):
        self.home = home or tmp_path / "home"
        self.data = self.home / ".brindle"
        self.data.mkdir(parents=True, exist_ok=True)
        if prepare is not None:
            prepare(self.data)
        self.api_port, self.mcp_port = ports or (free_port(), free_port())
        self.env = dict(os.environ, HOME=str(self.home), PYTHONPATH=str(ROOT), AUTH_TOKEN=TOKEN,
                        BRINDLE_API_PORT=str(self.api_port), BRINDLE_MCP_PORT=str(self.mcp_port),
                        PACKAGED="1", **(extra_env or {}))
        self.out = open(tmp_path / "desktop.log", "ab")
        # As the shell starts it: the data directory as working directory, output to a
        # log, the leader of a new process group, and the read end of a lifeline whose
        # write end only the test holds.
        self.lifeline = None
        pass_fds = ()
        if lifeline:
            read_end, self.lifeline = os.pipe()
            pass_fds = (read_end,)
            self.env["BRINDLE_LIFELINE"] = str(read_end)
        self.proc = subprocess.Popen([sys.executable, "-m", "backend.services.launch"], cwd=self.data,
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, process_group=0, pass_fds=pass_fds)
        if lifeline:
            os.close(read_end)

    def members(self, module):
        """The launcher's services (not the launcher) whose command line names `module`."""
        return [pid for pid, cmd in group_members(self.proc.pid) if module in cmd and pid != self.proc.pid]

    def api(self, path, body=None, method=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.api_port}{path}", method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Authorization": f"Bearer {TOKEN}",
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read() or b"null")

    def stop(self):
        """What the shell does at quit: SIGTERM to the group, then wait for the leader."""
        started = time.monotonic()
        os.killpg(self.proc.pid, signal.SIGTERM)
        code = self.proc.wait(45)
        return code, time.monotonic() - started

    def close(self):
        if self.lifeline is not None:
            os.close(self.lifeline)
            self.lifeline = None
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.out.close()


@pytest.fixture()
def launcher(tmp_path):
    instance = Launcher(tmp_path)
    yield instance
    instance.close()


def snippet(launcher, code):
    return subprocess.run([sys.executable, "-c", code], env=launcher.env, cwd=launcher.data,
                          capture_output=True, text=True, timeout=30).stdout.strip()


def test_starts_the_services_serves_and_stops_with_nothing_left(launcher):
    wait_for(lambda: accepts(launcher.api_port), what="the API port")
    wait_for(lambda: accepts(launcher.mcp_port), what="the MCP port")
    # AUTH_TOKEN became the local device token, as the shell's snippets read it.
    port_and_token = ("from backend.lib import config\nfrom backend.lib.devices import store\n"
                      "print(config.API_PORT)\nprint(store.local_token())\n")
    assert snippet(launcher, port_and_token).splitlines() == [str(launcher.api_port), TOKEN]
    assert launcher.api("/api/tickets")["tickets"] == []
    # Every child is in the launcher's group, so the shell's signal reaches them all.
    members = group_members(launcher.proc.pid)
    for module in ("backend.services.api", "backend.services.worker", "backend.services.mcp"):
        assert any(module in cmd for _, cmd in members), (module, members)
    # The worker and the MCP server do not see the token.
    for pid, cmd in members:
        if "backend.services.worker" in cmd or "backend.services.mcp" in cmd:
            environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            assert not any(e.startswith(b"AUTH_TOKEN=") for e in environ)
    code, elapsed = launcher.stop()
    print(f"launcher stopped in {elapsed:.2f} s")
    assert code == 0
    assert wait_for(lambda: not group_members(launcher.proc.pid), 5, "the group to end")
    log = (launcher.data / "logs" / "supervisord.log").read_text()
    assert "spawned: 'api'" in log and "spawned: 'worker'" in log and "spawned: 'mcp'" in log
    assert "stopped" in log.splitlines()[-1]


def test_a_child_that_dies_is_restarted(launcher):
    wait_for(lambda: accepts(launcher.api_port), what="the API port")

    def worker_pid():
        found = [pid for pid, cmd in group_members(launcher.proc.pid) if "backend.services.worker" in cmd]
        return found[0] if found else None

    first = wait_for(worker_pid, what="the worker")
    os.kill(first, signal.SIGKILL)
    second = wait_for(lambda: (worker_pid() or first) != first and worker_pid(), what="a new worker")
    assert second != first
    log = (launcher.data / "logs" / "supervisord.log").read_text()
    assert "exited: 'worker' (signal 9 (SIGKILL))" in log and "restarting 'worker' in 1 s" in log
    assert launcher.stop()[0] == 0


def test_stop_with_a_run_in_flight_stops_the_agent_and_marks_it_interrupted(tmp_path):
    launcher = Launcher(tmp_path)
    try:
        code_dir = tmp_path / "code"
        repo = code_dir / "app"
        repo.mkdir(parents=True)
        marker = tmp_path / "agent.pid"
        agent = {"name": "sleepy", "command": [sys.executable, "-c",
                 f"import os, time; open({str(marker)!r}, 'w').write(str(os.getpid())); time.sleep(600)"],
                 "models": ["m"]}
        wait_for(lambda: accepts(launcher.api_port), what="the API port")
        settings = launcher.api("/api/settings")
        # The agent reports its pid through a file in the test's /tmp, which a sandbox
        # would keep private: it runs with edits only, as agents did before the sandbox.
        launcher.api("/api/settings", {**settings, "agents": [agent], "working_dir": str(code_dir),
                                       "agent_permissions": "edits"}, "PUT")
        launcher.api("/api/tickets", {"title": "Sleep", "repo_path": str(repo), "status": "ready", "agent": "sleepy"})
        agent_pid = int(wait_for(lambda: marker.exists() and marker.read_text(), what="the agent"))
        count = snippet(launcher, "from backend.lib.runs import store\nprint(len(store.list_running_runs()))\n")
        assert count == "1"
        code, elapsed = launcher.stop()
        print(f"launcher with a run in flight stopped in {elapsed:.2f} s")
        assert code == 0
        assert not procs.group_alive(agent_pid)
        assert wait_for(lambda: not group_members(launcher.proc.pid), 5, "the group to end")
        assert snippet(launcher, "from backend.lib.runs import store\nprint(len(store.list_running_runs()))\n") == "0"
    finally:
        launcher.close()


def test_the_tunnel_client_runs_once_registered(tmp_path):
    # frpc is not installed here; a stand-in script that records its arguments and then
    # waits takes its place.
    fake = tmp_path / "frpc"
    record = tmp_path / "frpc.args"
    fake.write_text(f"#!/bin/sh\n# stand-in for frpc\necho \"$@\" > {record}\nexec sleep 600\n")
    fake.chmod(0o755)
    launcher = Launcher(tmp_path, {"FRPC": str(fake)},
                        prepare=lambda data: (data / "frpc-tunnel.toml").write_text("serverPort = 7000\n"))
    try:
        args = wait_for(lambda: record.exists() and record.read_text().strip(), what="the tunnel client")
        assert args == f"-c {launcher.data / 'frpc-tunnel.toml'}"
        assert launcher.stop()[0] == 0
        assert wait_for(lambda: not group_members(launcher.proc.pid), 5, "the group to end")
    finally:
        launcher.close()


def test_through_the_api_a_run_streams_its_log_and_cancel_stops_it(tmp_path):
    # The whole stack as separate processes: the API cancels a run that the worker
    # process started, by its process group.
    launcher = Launcher(tmp_path)
    try:
        code_dir = tmp_path / "code"
        repo = code_dir / "app"
        repo.mkdir(parents=True)
        git = lambda *a: subprocess.run(["git", "-C", str(repo), *a], check=True, capture_output=True)
        git("init", "-q", "-b", "main")
        git("-c", "user.name=Dev", "-c", "user.email=dev@example.com", "commit", "-q", "--allow-empty", "-m", "init")
        marker = tmp_path / "agent.pid"
        script = (f"import os, subprocess, sys, time\nprint('working on it', flush=True)\n"
                  f"child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'])\n"
                  f"open({str(marker)!r}, 'w').write(f'{{os.getpid()}} {{child.pid}}')\ntime.sleep(600)\n")
        agent = {"name": "busy", "command": [sys.executable, "-c", script], "models": ["m"]}
        wait_for(lambda: accepts(launcher.api_port), what="the API port")
        settings = launcher.api("/api/settings")
        # The agent reports its pid through a file in the test's /tmp, which a sandbox
        # would keep private: it runs with edits only, as agents did before the sandbox.
        launcher.api("/api/settings", {**settings, "agents": [agent], "working_dir": str(code_dir),
                                       "agent_permissions": "edits"}, "PUT")
        assert "busy" in [a["name"] for a in launcher.api("/api/agents")]
        ticket = launcher.api("/api/tickets", {"title": "Busy work", "repo_path": str(repo), "status": "ready",
                                               "agent": "busy"})
        pids = [int(p) for p in wait_for(lambda: marker.exists() and marker.read_text(), what="the agent").split()]
        detail = launcher.api(f"/api/tickets/{ticket['id']}")
        assert detail["status"] == "in_progress" and detail["worktree_path"]
        (run,) = detail["runs"]
        assert run["status"] == "running"

        def log_text():
            request = urllib.request.Request(f"http://127.0.0.1:{launcher.api_port}/api/runs/{run['id']}/log",
                                             headers={"Authorization": f"Bearer {TOKEN}"})
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.read().decode()

        assert "working on it" in wait_for(lambda: "working on it" in log_text() and log_text(), what="log output")
        cancelled = launcher.api(f"/api/tickets/{ticket['id']}/cancel", {}, "POST")
        assert (cancelled["status"], cancelled["branch"], cancelled["worktree_path"]) == ("backlog", None, None)
        assert not procs.group_alive(pids[0])
        assert not Path(detail["worktree_path"]).exists()
        after = launcher.api(f"/api/tickets/{ticket['id']}")
        assert [r["status"] for r in after["runs"]] == ["cancelled"]
        assert launcher.stop()[0] == 0
    finally:
        launcher.close()


def supervisord_log(launcher):
    return (launcher.data / "logs" / "supervisord.log").read_text()


def start_sleepy_run(launcher, tmp_path, script=None):
    """Configures an agent that records its pid and sleeps, queues a ticket for it and
    returns the agent's pid once it runs."""
    code_dir = tmp_path / "code"
    repo = code_dir / "app"
    repo.mkdir(parents=True, exist_ok=True)
    marker = tmp_path / "agent.pid"
    agent = {"name": "sleepy", "command": ["/bin/sh", "-c", f"echo $$ > {marker}; sleep 600 & wait"],
             "models": ["m"]}
    wait_for(lambda: accepts(launcher.api_port), what="the API port")
    settings = launcher.api("/api/settings")
    # The agent reports its pid through a file in the test's /tmp, which a sandbox
    # would keep private: it runs with edits only, as agents did before the sandbox.
    launcher.api("/api/settings", {**settings, "agents": [agent], "working_dir": str(code_dir),
                                   "agent_permissions": "edits"}, "PUT")
    ticket = launcher.api("/api/tickets", {"title": "Sleep", "repo_path": str(repo), "status": "ready",
                                           "agent": "sleepy"})
    return ticket, int(wait_for(lambda: marker.exists() and marker.read_text().strip(), what="the agent"))


def test_the_end_of_the_lifeline_stops_everything_with_the_run(tmp_path):
    launcher = Launcher(tmp_path, lifeline=True)
    try:
        ticket, agent = start_sleepy_run(launcher, tmp_path)
        # The lifeline is the launcher's alone: no service holds the pipe.
        for pid in launcher.members("backend.services."):
            assert b"BRINDLE_LIFELINE=" not in Path(f"/proc/{pid}/environ").read_bytes()
        os.close(launcher.lifeline)
        launcher.lifeline = None
        assert launcher.proc.wait(30) == 0
        assert wait_for(lambda: not group_members(launcher.proc.pid), 5, "the group to end")
        assert not procs.group_alive(agent)
        assert "the desktop app is gone; stopping" in supervisord_log(launcher)
        run = snippet(launcher, "from backend.lib import db\nfrom backend.lib.runs import store\n"
                                f"print(store.runs_for_ticket(db.open_db(), {ticket['id']})[0]['status'])\n")
        assert run == "interrupted"
    finally:
        launcher.close()


def test_services_and_agents_end_when_the_launcher_is_killed(tmp_path):
    launcher = Launcher(tmp_path)
    try:
        _, agent = start_sleepy_run(launcher, tmp_path)
        services = launcher.members("backend.services.")
        assert len(services) == 3
        os.kill(launcher.proc.pid, signal.SIGKILL)
        launcher.proc.wait()
        # Each service is told by the kernel and stops the ordinary way; the worker takes
        # its agent's group with it.
        wait_for(lambda: not any(procs.group_alive(p) for p in [launcher.proc.pid, agent]), 30,
                 "the services and the agent to end")
    finally:
        launcher.close()


def test_a_worker_killed_mid_run_takes_its_agent_and_the_next_one_interrupts_the_run(tmp_path):
    launcher = Launcher(tmp_path)
    try:
        ticket, agent = start_sleepy_run(launcher, tmp_path)
        (worker,) = launcher.members("backend.services.worker")
        os.kill(worker, signal.SIGKILL)
        wait_for(lambda: not procs.group_alive(agent), 20, "the agent's group to end")
        detail = wait_for(lambda: (d := launcher.api(f"/api/tickets/{ticket['id']}"))["status"] == "blocked" and d,
                          30, "the ticket to be blocked")
        assert [r["status"] for r in detail["runs"]] == ["interrupted"]
        assert Path(detail["worktree_path"] or tmp_path).exists()
        # Requeueable: ready again, it runs again.
        launcher.api(f"/api/tickets/{ticket['id']}", {"status": "ready"}, "PATCH")
        wait_for(lambda: len(launcher.api(f"/api/tickets/{ticket['id']}")["runs"]) == 2, 30, "a second run")
        assert launcher.stop()[0] == 0
    finally:
        launcher.close()


def test_a_second_launcher_of_the_install_stops_the_first_and_takes_its_port(tmp_path):
    from backend.lib import instance

    first = Launcher(tmp_path)
    second = reader = None
    try:
        wait_for(lambda: accepts(first.api_port), what="the first API")
        # Someone reading the lock file, in the data directory, in a process group with
        # another process of theirs: having the file open does not make it the backend.
        reader = subprocess.Popen(["/bin/sh", "-c", "tail -f backend.lock & exec sleep 600"], cwd=first.data,
                                  start_new_session=True, stdout=subprocess.DEVNULL)
        readers = lambda: [pid for pid in instance.holders(first.data / instance.INSTALL_LOCK)
                           if pid in {member for member, _ in group_members(reader.pid)}]
        wait_for(readers, what="the reader to open the lock")
        first_services = first.members("backend.services.")
        (tmp_path / "second").mkdir()
        second = Launcher(tmp_path / "second", ports=(first.api_port, first.mcp_port), home=first.home)
        assert first.proc.wait(40) == 0
        assert not any(procs.group_alive(p) for p in first_services + [first.proc.pid])
        wait_for(lambda: len(second.members("backend.services.")) == 3, what="the second backend's services")
        wait_for(lambda: accepts(first.api_port), what="the second API on the same port")
        log = (tmp_path / "second" / "desktop.log").read_text()
        assert f"launcher: another backend of this install is running (pid {first.proc.pid}" in log
        # Neither the reader nor the rest of its group was signalled.
        assert reader.poll() is None
        assert sorted(cmd.split()[0] for _, cmd in group_members(reader.pid)) == ["sleep", "tail"]
        assert second.stop()[0] == 0
    finally:
        if reader is not None:
            os.killpg(reader.pid, signal.SIGKILL)
            reader.wait()
        first.close()
        if second is not None:
            second.close()


def test_a_lock_held_by_a_stranger_is_never_signalled(tmp_path):
    from backend.lib import instance

    data = tmp_path / "home" / ".brindle"
    data.mkdir(parents=True)
    path = data / instance.INSTALL_LOCK
    # A process of the user's that holds the lock itself, in the data directory, whose
    # command line even names the backend (as an argument of its own script, not a module
    # the interpreter runs).
    stranger = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\nfcntl.flock(fd, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\ntime.sleep(600)", str(path), "-m", "backend.services.launch"],
        cwd=data, start_new_session=True, stdout=subprocess.PIPE, text=True)
    said = []
    try:
        assert stranger.stdout.readline() == "held\n"
        assert not instance.is_backend(stranger.pid, data)
        with pytest.raises(instance.StillRunning) as error:
            instance.take_over(path, said.append, grace=30, kill_grace=0.2)
        assert f"is locked by a process that is not a backend of this install (pid {stranger.pid})" in str(error.value)
        assert stranger.poll() is None
    finally:
        os.killpg(stranger.pid, signal.SIGKILL)
        stranger.wait()


def test_a_backend_group_is_asked_to_stop_once_however_many_of_it_hold_the_lock(tmp_path):
    from backend.lib import instance

    data = tmp_path / "home" / ".brindle"
    data.mkdir(parents=True)
    path = data / instance.INSTALL_LOCK
    # A backend as /proc shows one (an interpreter running a module of the backend package
    # in the data directory) whose leader and three services all hold the lock, as the
    # launcher hands it on. A Python handler that a second SIGTERM interrupts can wait for
    # a lock the first one holds, so a group asked twice may never stop: it is asked once.
    package = tmp_path / "standin" / "backend" / "services"
    package.mkdir(parents=True)
    for init in (package.parent / "__init__.py", package / "__init__.py"):
        init.write_text("")
    (package / "counted.py").write_text(
        "import fcntl, os, signal, subprocess, sys, time\n"
        "terms = []\n"
        "signal.signal(signal.SIGTERM, lambda *_: terms.append(1))\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
        "if len(sys.argv) == 2:\n"
        "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "    children = [subprocess.Popen([sys.executable, '-m', 'backend.services.counted', sys.argv[1], 'child'],\n"
        "                                 pass_fds=(fd,)) for _ in range(3)]\n"
        "os.write(1, b'held\\n')\n"
        "while not terms:\n"
        "    time.sleep(0.01)\n"
        "time.sleep(1.0)  # long enough for any further signal of the same round to arrive\n"
        "os.write(1, f'{len(terms)}\\n'.encode())\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "standin"))
    leader = subprocess.Popen([sys.executable, "-m", "backend.services.counted", str(path)], cwd=data, env=env,
                              start_new_session=True, stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(4):
            assert leader.stdout.readline() == "held\n"
        wait_for(lambda: len(instance.holders(path)) == 4, 10, "the four holders")
        assert instance.is_backend(leader.pid, data)
        fd = instance.take_over(path, print, grace=20, kill_grace=1)
        os.close(fd)
        # The leader and each of its services saw one SIGTERM.
        counts = sorted(line.strip() for line in leader.stdout)
        assert counts == ["1", "1", "1", "1"]
    finally:
        try:
            os.killpg(leader.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        leader.wait()


def test_a_lock_held_out_of_reach_is_reported_plainly(tmp_path):
    from backend.lib import instance

    path = tmp_path / "backend.lock"
    held = instance.hold(path)
    said = []
    try:
        # This process holds it, and a process never counts itself among the holders: to
        # the taker it is a process it cannot see, so nothing can be stopped.
        with pytest.raises(instance.StillRunning) as error:
            instance.take_over(path, said.append, grace=0.2, kill_grace=0.2)
        assert "another backend of this install is still running" in str(error.value)
        assert str(path) in str(error.value)
        assert said[0].startswith("another backend of this install is running")
    finally:
        os.close(held)
    fd = instance.take_over(path, said.append)
    os.close(fd)


SIGNAL_INSIDE_THE_LOCK = """
import os, signal, sys, threading
from backend.lib.safe_event import SafeEvent
event = SafeEvent() if sys.argv[1] == "safe" else threading.Event()
signal.signal(signal.SIGUSR1, lambda signum, frame: event.set())
# Where a burst of signals lands: the event's lock is held by this thread, inside wait()
# or inside an earlier handler's set(), when the handler runs between two steps.
with event._cond:
    os.kill(os.getpid(), signal.SIGUSR1)
    for _ in range(10000):
        pass
print(event.is_set(), flush=True)
"""


@pytest.mark.parametrize("kind, stops", [
    # The services' stop: a handler that lands inside the lock still sets it.
    ("safe", True),
    # What they used before: the handler waits for a lock its own thread holds, forever
    # (the launcher then ignored its SIGTERM until the next one killed it).
    ("threading", False),
])
def test_a_stop_asked_for_by_a_signal_inside_the_stop_itself_is_never_lost(kind, stops):
    proc = subprocess.Popen([sys.executable, "-c", SIGNAL_INSIDE_THE_LOCK, kind], cwd=ROOT,
                            stdout=subprocess.PIPE, text=True)
    try:
        out, _ = proc.communicate(timeout=10 if stops else 3)
        assert stops and out.strip() == "True"
    except subprocess.TimeoutExpired:
        assert not stops
    finally:
        proc.kill()
        proc.wait()


def test_a_second_worker_of_a_database_waits_for_the_first(tmp_path):
    import threading

    from backend.lib import instance

    database = tmp_path / "brindle.db"
    stop = threading.Event()
    first = instance.hold_worker(database, stop, print)
    said = []
    result = []
    waiter = threading.Thread(target=lambda: result.append(instance.hold_worker(database, stop, said.append, 0.05)))
    waiter.start()
    wait_for(lambda: said, 10, "the second worker to say it waits")
    assert said[0].startswith(f"another worker (pid ") and "waiting until it stops" in said[0]
    assert not result
    os.close(first)
    waiter.join(10)
    assert result and result[0] is not None
    os.close(result[0])
    # Told to stop while it waits, it gives up.
    blocker = instance.hold_worker(database, stop, print)
    stop.set()
    assert instance.hold_worker(database, stop, print, 0.05) is None
    os.close(blocker)


def test_the_supervisor_log_rotates_by_size_while_running(tmp_path):
    from backend.services.launch import LOG_LINE_MAX, Log

    path = tmp_path / "supervisord.log"
    log = Log(path, rotate_bytes=4000)
    try:
        for index in range(200):
            log.write("OUT", f"api | line {index} " + "x" * 40)
        log.write("OUT", "y" * (LOG_LINE_MAX * 3))
    finally:
        log.close()
    assert path.with_name("supervisord.log.1").is_file()
    assert path.stat().st_size < 4000 + LOG_LINE_MAX + 200
    assert "[line cut]" in path.read_text()
