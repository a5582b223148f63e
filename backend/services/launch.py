"""The launcher: `python -m backend.services.launch` supervises the backend's services.

It starts the API, the worker and the MCP server (and the tunnel client once this
install is registered) as children in its own process group, so that the desktop
shell, which signals that group at quit, reaches every one of them. A child that dies
is started again after a back-off that doubles while it keeps failing quickly. The
supervisor's own events and every line its children print go to
`~/.brindle/logs/supervisord.log`.

On SIGTERM or SIGINT it stops restarting, sends SIGTERM to each child, gives them
STOP_GRACE_S seconds, kills what is left, stops any agent process group a killed worker
left behind, and exits. The whole stop takes well under the 45 s the shell allows.

Nothing it starts outlives it, however the processes around it end:
- The shell hands it a lifeline, a pipe whose write end only the shell holds (descriptor
  named by BRINDLE_LIFELINE). When the shell is gone, by a quit, a crash or a SIGKILL, the
  pipe ends and the launcher stops as if it had been sent SIGTERM.
- Its children are sent SIGTERM by the kernel should the launcher itself die, and stop
  the ordinary way (the worker ends its run and its agent).
- A worker that dies mid-run cannot stop its agent; the launcher stops the agent's group
  before it starts the worker again, and the new worker marks the run interrupted.
- One backend per install: it holds ~/.brindle/backend.lock, and hands the lock on to its
  children, so the lock is held while any of them runs. A launcher that finds it held
  stops that backend first, or exits saying why it could not.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO

from backend.lib import config, instance
from backend.lib.safe_event import SafeEvent
from backend.lib.runs import procs

STOP_GRACE_S = 20.0
BACKOFF_FIRST_S = 1.0
BACKOFF_MAX_S = 30.0
# A child that ran this long before dying is restarted at once, not after a long wait.
STABLE_AFTER_S = 30.0
TICK_S = 0.2
LOG_ROTATE_BYTES = 10 * 1024 * 1024
# A child's output line longer than this is cut: one line never floods the log.
LOG_LINE_MAX = 8 * 1024
TUNNEL_CONFIG = "frpc-tunnel.toml"
LIFELINE = "BRINDLE_LIFELINE"


def _stamp() -> str:
    now = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f",{int(now % 1 * 1000):03d}"


class Log:
    """supervisord.log: one line per event or child output line, safe across threads."""

    def __init__(self, path: Path, rotate_bytes: int = LOG_ROTATE_BYTES):
        self.path = path
        self.rotate_bytes = rotate_bytes
        self._lock = threading.Lock()
        self._file: IO[str] = self._open()

    def _open(self) -> IO[str]:
        # The file is rotated whenever it grows past its size, at start and while
        # running, so that a chatty or hostile client can never fill the disk with it.
        try:
            if self.path.stat().st_size > self.rotate_bytes:
                os.replace(self.path, self.path.with_name(self.path.name + ".1"))
        except OSError:
            pass
        handle = open(self.path, "a", encoding="utf-8", errors="replace", buffering=1)
        self._size = handle.tell()
        return handle

    def write(self, level: str, message: str) -> None:
        if len(message) > LOG_LINE_MAX:
            message = message[:LOG_LINE_MAX] + " [line cut]"
        line = f"{_stamp()} {level} {message}\n"
        with self._lock:
            try:
                if self._size > self.rotate_bytes:
                    self._file.close()
                    self._file = self._open()
                self._file.write(line)
                self._size += len(line)
            except (OSError, ValueError):
                pass

    def close(self) -> None:
        with self._lock:
            self._file.close()


@dataclass
class Child:
    name: str
    argv: list[str]
    env: dict[str, str]
    proc: subprocess.Popen | None = None
    started_at: float = 0.0
    backoff: float = BACKOFF_FIRST_S
    restart_at: float | None = 0.0
    reader: threading.Thread | None = None
    starts: int = 0
    exits: list[int] = field(default_factory=list)


def _package_root() -> str:
    import backend

    return str(Path(backend.__file__).resolve().parent.parent)


def child_specs(data_dir: Path, environ: dict[str, str] | None = None) -> list[Child]:
    """The children to supervise, with the environment each one gets.

    Only the API receives AUTH_TOKEN (it becomes the local device token); the worker and
    the MCP server do without it, and so do the agents the worker starts.
    """
    environ = dict(os.environ if environ is None else environ)
    # The children import the package from wherever this launcher did, even though
    # their working directory is the data directory.
    root = _package_root()
    paths = [p for p in environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environ["PYTHONPATH"] = os.pathsep.join([root] + [p for p in paths if p != root])
    environ["PYTHONUNBUFFERED"] = "1"
    # The lifeline is the launcher's alone; no child is handed its descriptor.
    environ.pop(LIFELINE, None)
    without_token = {k: v for k, v in environ.items() if k != "AUTH_TOKEN"}
    py = sys.executable
    children = [
        Child("api", [py, "-m", "backend.services.api"], environ),
        Child("worker", [py, "-m", "backend.services.worker"], without_token),
        Child("mcp", [py, "-m", "backend.services.mcp"], without_token),
    ]
    frpc = environ.get("FRPC", "")
    tunnel = data_dir / TUNNEL_CONFIG
    if frpc and os.path.isfile(frpc) and os.access(frpc, os.X_OK) and tunnel.is_file():
        children.append(Child("tunnel", [frpc, "-c", str(tunnel)], without_token))
    return children


class Supervisor:
    def __init__(self, children: list[Child], log: Log, stop_grace: float = STOP_GRACE_S,
                 pass_fds: tuple[int, ...] = ()):
        self.children = children
        self.log = log
        self.stop_grace = stop_grace
        self.stopping = threading.Event()
        # Handed to every child: the install's lock, so it stays held while any child runs.
        self.pass_fds = pass_fds
        # Children are started from the main thread, which lives as long as the launcher.
        self.tether = procs.die_with_parent(signal.SIGTERM)

    def request_stop(self, signum: int | None = None, frame: object = None) -> None:
        self.stopping.set()

    def _pump(self, child: Child, stream: IO[bytes]) -> None:
        for raw in iter(stream.readline, b""):
            self.log.write("OUT", f"{child.name} | {raw.decode('utf-8', 'replace').rstrip()}")
        stream.close()

    def start(self, child: Child) -> None:
        child.restart_at = None
        try:
            proc = subprocess.Popen(
                child.argv, env=child.env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                pass_fds=self.pass_fds, preexec_fn=self.tether,
            )
        except OSError as error:
            self.log.write("ERROR", f"could not spawn '{child.name}': {error}")
            self._schedule_restart(child, ran_for=0.0)
            return
        child.proc = proc
        child.started_at = time.monotonic()
        child.starts += 1
        child.reader = threading.Thread(target=self._pump, args=(child, proc.stdout), daemon=True)
        child.reader.start()
        self.log.write("INFO", f"spawned: '{child.name}' with pid {proc.pid}")

    def _schedule_restart(self, child: Child, ran_for: float) -> None:
        if ran_for >= STABLE_AFTER_S:
            child.backoff = BACKOFF_FIRST_S
        child.restart_at = time.monotonic() + child.backoff
        self.log.write("INFO", f"restarting '{child.name}' in {child.backoff:.0f} s")
        child.backoff = min(child.backoff * 2, BACKOFF_MAX_S)

    def _reap(self, child: Child) -> None:
        proc = child.proc
        if proc is None or proc.poll() is None:
            return
        code = proc.returncode
        child.exits.append(code)
        child.proc = None
        if code >= 0:
            how = f"exit status {code}"
        else:
            try:
                how = f"signal {-code} ({signal.Signals(-code).name})"
            except ValueError:
                how = f"signal {-code}"
        self.log.write("INFO", f"exited: '{child.name}' ({how})")
        if not self.stopping.is_set():
            if child.name == "worker":
                # It may have died mid-run, with its agent still at work in the worktree.
                self._stop_orphaned_runs()
            self._schedule_restart(child, time.monotonic() - child.started_at)

    def run(self) -> int:
        self.log.write("INFO", f"supervisor started with pid {os.getpid()} in {os.getcwd()}")
        while not self.stopping.is_set():
            now = time.monotonic()
            for child in self.children:
                self._reap(child)
                if child.proc is None and child.restart_at is not None and now >= child.restart_at \
                        and not self.stopping.is_set():
                    self.start(child)
            self.stopping.wait(TICK_S)
        self.shutdown()
        return 0

    def shutdown(self) -> None:
        self.log.write("INFO", "stopping: sending SIGTERM to every child")
        live = [c for c in self.children if c.proc is not None and c.proc.poll() is None]
        for child in live:
            try:
                child.proc.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + self.stop_grace
        while time.monotonic() < deadline and any(c.proc.poll() is None for c in live):
            time.sleep(0.05)
        for child in live:
            if child.proc.poll() is None:
                self.log.write("WARN", f"'{child.name}' ignored SIGTERM for {self.stop_grace:.0f} s; killing it")
                child.proc.kill()
        for child in self.children:
            if child.proc is not None:
                child.proc.wait()
                self._reap(child)
            if child.reader is not None:
                child.reader.join(2)
        self._stop_orphaned_runs()
        self.log.write("INFO", "stopped")

    def _stop_orphaned_runs(self) -> None:
        # A worker that had to be killed could not stop its agent, whose process group
        # is its own and so outside ours; the run records say which groups those are.
        try:
            from backend.lib.runs import procs, store

            for run in store.list_running_runs():
                pgid = run.get("pgid")
                if pgid and procs.group_belongs_to_run(int(pgid), run.get("started_at")):
                    self.log.write("WARN", f"stopping the agent of run {run['id']} (process group {pgid})")
                    procs.stop_group(int(pgid), 3.0)
        except Exception as error:  # the stop must finish whatever happens here
            self.log.write("ERROR", f"could not check for runs left in flight: {error}")


def watch_lifeline(environ: dict[str, str], on_gone, log: Log) -> threading.Thread | None:
    """Calls on_gone once the pipe named by BRINDLE_LIFELINE ends (its writer is gone)."""
    value = environ.get(LIFELINE, "")
    if not value.isdigit():
        return None
    fd = int(value)
    try:
        os.set_inheritable(fd, False)
    except OSError:
        log.write("WARN", f"{LIFELINE}={value} is not an open descriptor; no lifeline")
        return None

    def watch() -> None:
        while True:
            try:
                if not os.read(fd, 512):
                    break
            except InterruptedError:
                continue
            except OSError:
                break
        log.write("INFO", "the desktop app is gone; stopping")
        on_gone()

    thread = threading.Thread(target=watch, name="lifeline", daemon=True)
    thread.start()
    return thread


def main() -> int:
    data_dir = config.data_dir()
    os.chdir(data_dir)
    log = Log(config.logs_dir() / "supervisord.log")
    # Set from the signal handlers, which a burst of signals runs inside each other.
    stop = SafeEvent()
    signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())
    signal.signal(signal.SIGINT, lambda signum, frame: stop.set())
    watch_lifeline(dict(os.environ), stop.set, log)

    def say(line: str) -> None:
        log.write("INFO", line)
        print(f"launcher: {line}", file=sys.stderr, flush=True)

    try:
        lock = instance.take_over(data_dir / instance.INSTALL_LOCK, say)
    except instance.StillRunning as error:
        say(str(error))
        log.close()
        return 1
    if stop.is_set():
        log.close()
        return 0
    supervisor = Supervisor(child_specs(data_dir), log, pass_fds=(lock,))
    supervisor.stopping = stop
    # Children's deaths are noticed by polling; a SIGCHLD handler is not needed, but the
    # default action must stay in place so that they can be reaped.
    try:
        return supervisor.run()
    finally:
        log.close()


if __name__ == "__main__":
    sys.exit(main())
