"""What an agent may do on this machine, and the sandbox that lets it run commands.

The setting "What the agent may do" (`agent_permissions`) has three values:

- "edits" — "Edit files only": the agent runs as the user, and a coding CLI is told to
  edit files and ask before any command, which in an unattended run means it runs none.
- "sandbox" — "Run commands in a sandbox": the agent process, whatever it is, runs
  inside bubblewrap and a coding CLI is told that it may run commands without asking.
- "everything" — "Everything, no sandbox": the agent runs as the user and may run any
  command.

Inside the sandbox the whole file system is read-only; the ticket's worktree and the
git directory it commits to are writable, and so are the agent's own configuration and
the package caches. Brindle's own directory (tokens, database) and the folders that
hold the user's keys are replaced by empty ones, /tmp is private, and the network is
kept, since the agent needs its model. The git files that would run a program outside
the sandbox later (the repository's configuration and hooks, and the worktree's pointer
to its git directory) stay read-only, because the worker runs git in the worktree
after the agent has finished.

A sandbox that cannot be made (bubblewrap missing, or a kernel that refuses its
namespaces) is never silently replaced by "everything": the run falls back to "edits"
and says why.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from backend.lib import config

SETTING = "agent_permissions"
MODES = ("edits", "sandbox", "everything")
DEFAULT_MODE = "sandbox"
LABELS = {
    "edits": "Edit files only",
    "sandbox": "Run commands in a sandbox",
    "everything": "Everything, no sandbox",
}
PROBE_TIMEOUT_S = 10
# Replaced by empty, private folders inside the sandbox.
PRIVATE_TMP = (Path("/tmp"), Path("/var/tmp"))

# Folders under the home directory that the agent never sees: they hold the user's
# keys and credentials. Brindle's own directory is added to these at run time.
HIDDEN = (".ssh", ".gnupg", ".aws", ".config/gh")
# Package caches that builds and test runs write to; each is writable when it exists.
CACHES = (".cache", ".npm", ".cargo/registry", ".cargo/git", "go/pkg/mod", ".m2", ".gradle",
          ".local/share/pnpm", ".bun/install/cache")
# Each coding CLI's own configuration and session store: writable, and made when
# missing, since a read-only one would stop the CLI from saving the session that a
# later run resumes. Files are listed with a trailing "!" .
AGENT_STATE = {
    "claude": (".claude/", ".claude.json!"),
    "opencode": (".local/share/opencode/", ".local/state/opencode/", ".config/opencode/"),
}


def mode_of(settings: dict) -> str:
    value = settings.get(SETTING, DEFAULT_MODE)
    return value if value in MODES else DEFAULT_MODE


def find_bwrap() -> str | None:
    return shutil.which("bwrap")


def _core(bwrap: str) -> list[str]:
    # --die-with-parent ends everything inside should bubblewrap itself be killed, and the
    # new process namespace makes "everything" mean what the agent left behind as well.
    return [bwrap, "--die-with-parent", "--unshare-all", "--share-net",
            "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"]


def probe(bwrap: str | None = None) -> str | None:
    """None when a sandbox can be made here, else why not (one sentence)."""
    bwrap = bwrap or find_bwrap()
    if bwrap is None:
        return "bubblewrap (bwrap) is not installed"
    try:
        result = subprocess.run([*_core(bwrap), "true"], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=PROBE_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return f"bubblewrap did not start within {PROBE_TIMEOUT_S} s"
    except OSError as error:
        return f"bubblewrap could not be run: {error.strerror or error}"
    if result.returncode != 0:
        lines = [ln.strip() for ln in result.stderr.decode("utf-8", "replace").splitlines() if ln.strip()]
        return "bubblewrap could not make a sandbox here: " + (lines[-1] if lines else f"exit {result.returncode}")
    return None


@dataclass
class Plan:
    """How one run's agent is started: the mode in force and what wraps the agent."""

    mode: str
    prefix: list[str] = field(default_factory=list)
    env: dict[str, str] = field(default_factory=dict)
    # Said in the run log before the agent starts (the fallback, and why).
    notes: list[str] = field(default_factory=list)

    def wrap(self, argv: list[str]) -> list[str]:
        return [*self.prefix, *argv]


def program_binds(program: str) -> list[str]:
    """Read-only binds that keep the agent's program reachable behind the private /tmp.

    A program that lies under /tmp or /var/tmp (a CLI installed in a checkout there, as a
    CI machine may clone one) would otherwise vanish behind the sandbox's own empty /tmp,
    and the run would fail before the agent said a word. Every link on the way to the
    program must resolve inside as well. What is bound is the smallest folder holding
    the program as found and every file its links lead through: for an npm `.bin` link,
    the `node_modules` folder with the package's dependencies. Never all of /tmp: should
    that be the common folder, only the folders of those files are bound.
    """
    hops = [Path(os.path.abspath(program))]
    while hops[-1].is_symlink() and len(hops) < 40:
        hops.append(Path(os.path.normpath(hops[-1].parent / os.readlink(hops[-1]))))
    common = Path(os.path.commonpath(hops))
    folders = [common.parent if common in hops else common]
    if folders[0] in PRIVATE_TMP or folders[0] == Path("/"):
        folders = [hop.parent for hop in hops]
    binds: list[str] = []
    for folder in dict.fromkeys(folders):
        if (folder not in PRIVATE_TMP and any(folder.is_relative_to(p) for p in PRIVATE_TMP)
                and folder.is_dir()):
            binds += ["--ro-bind", str(folder), str(folder)]
    return binds


def _git_paths(worktree: str) -> tuple[Path, Path] | None:
    """(git directory, common git directory) of a worktree, asked of git itself."""
    try:
        out = subprocess.run(
            ["git", "-C", worktree, "rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
            env={k: v for k, v in os.environ.items() if k != "AUTH_TOKEN"},
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = out.stdout.decode("utf-8", "replace").splitlines()
    if out.returncode != 0 or len(lines) < 2:
        return None
    return Path(lines[0]), Path(lines[1])


def _agent_state(flavour: str | None, home: Path, env: dict[str, str]) -> list[Path]:
    paths = []
    entries = list(AGENT_STATE.get(flavour or "", ()))
    if flavour == "claude" and env.get("CLAUDE_CONFIG_DIR"):
        entries = [env["CLAUDE_CONFIG_DIR"].rstrip("/") + "/"]
    for entry in entries:
        is_file = entry.endswith("!")
        path = Path(os.path.expanduser(entry.rstrip("!/"))) if entry.startswith(("/", "~")) else home / entry.rstrip("!/")
        try:
            if is_file:
                path.parent.mkdir(parents=True, exist_ok=True)
                if not path.exists():
                    # It must exist to be bound. An empty object is what the CLI itself starts
                    # from (an empty file makes it warn that its configuration was lost).
                    # Another run starting at the same moment may make it first.
                    try:
                        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    except FileExistsError:
                        pass
                    else:
                        with os.fdopen(fd, "w") as f:
                            f.write("{}\n")
            else:
                path.mkdir(parents=True, exist_ok=True)
        except OSError:
            continue
        paths.append(path)
    return paths


def sandbox_argv(bwrap: str, cwd: str, *, flavour: str | None, env: dict[str, str],
                 home: Path | None = None, program: str | None = None,
                 files: tuple[str, ...] = ()) -> list[str]:
    """bubblewrap's arguments that run a command in ``cwd`` inside the sandbox.

    Later mounts lie on top of earlier ones, so the order is: the read-only system and
    home, a private /tmp (with the agent's program put back when it lies there), the
    hidden folders, then the writable places (the worktree
    sits inside Brindle's hidden directory and is mounted back into it), and last the
    git files that must stay read-only inside a writable git directory. ``files`` are
    the files the agent's own command names (a command agent's script), put back
    read-only the way the program is.
    """
    home = (home or Path.home()).resolve()
    args = _core(bwrap)
    for private in PRIVATE_TMP:
        args += ["--tmpfs", str(private)]
    bound: set[str] = set()
    for path in (program, *files):
        binds = program_binds(path) if path else []
        for i in range(0, len(binds), 3):  # each one "--ro-bind", source, target
            if binds[i + 1] not in bound:
                bound.add(binds[i + 1])
                args += binds[i:i + 3]
    if home.is_dir():
        # A home that lies under /tmp (as in tests) is put back over the private /tmp.
        args += ["--ro-bind", str(home), str(home)]
    hidden = {config.data_dir().resolve()} | {(home / name) for name in HIDDEN}
    for path in sorted(hidden):
        if path.is_dir():
            args += ["--tmpfs", str(path)]
    writable: list[Path] = []
    for name in CACHES:
        path = home / name
        if name == ".cache":
            path.mkdir(parents=True, exist_ok=True)
        if path.is_dir():
            writable.append(path)
    writable += _agent_state(flavour, home, env)
    work = Path(cwd).resolve()
    git = _git_paths(str(work))
    if git is not None:
        writable.append(git[1])
    writable.append(work)
    for path in writable:
        args += ["--bind", str(path), str(path)]
    if git is not None:
        git_dir, common = git
        for path in (common / "config", common / "hooks", git_dir / "commondir", git_dir / "config.worktree",
                     work / ".git"):
            if path.exists():
                args += ["--ro-bind", str(path), str(path)]
    args += ["--chdir", str(work), "--"]
    return args


def plan(mode: str, cwd: str, *, flavour: str | None, env: dict[str, str], program: str | None = None,
         files: tuple[str, ...] = ()) -> Plan:
    """The plan for one run in ``mode``: a sandbox when it is asked for and can be made."""
    if mode != "sandbox":
        return Plan(mode)
    bwrap = find_bwrap()
    problem = probe(bwrap)
    if problem is not None:
        return Plan("edits", notes=[
            f"The agent cannot run commands in a sandbox: {problem}. This run may only edit files"
            " (Setup says how to install bubblewrap)."])
    # Claude Code refuses to skip its questions as root unless it is told it is sandboxed,
    # which here it is.
    return Plan("sandbox", prefix=sandbox_argv(bwrap, cwd, flavour=flavour, env=env, program=program,
                                               files=files),
                env={"IS_SANDBOX": "1"})
