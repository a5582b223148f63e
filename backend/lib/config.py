"""Where the backend keeps its state, and which port its API listens on.

Everything lives under ``~/.brindle`` (the launcher's working directory). The home
directory is read at call time rather than import time so that tests and the shell can
point ``HOME`` elsewhere before the first call.
"""

from __future__ import annotations

import json
import os
import sqlite3
from pathlib import Path

DEFAULT_API_PORT = 8710
DEFAULT_MCP_PORT = 8711
# Where the MCP server answers; Claude Code is registered with this address.
MCP_PATH = "/mcp"


def data_dir() -> Path:
    """The backend's state directory, created on first use and kept private to the user."""
    path = Path.home() / ".brindle"
    if not path.is_dir():
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
    return path


def db_path() -> Path:
    return data_dir() / "brindle.db"


def runs_dir() -> Path:
    """Run logs, one file per run; paths read back from the database must resolve here."""
    path = data_dir() / "runs"
    path.mkdir(parents=True, exist_ok=True)
    return path


def logs_dir() -> Path:
    path = data_dir() / "logs"
    path.mkdir(parents=True, exist_ok=True)
    return path


def client_log_path() -> Path:
    """The file that the board's log records are appended to."""
    return logs_dir() / "client.log"


def prds_dir() -> Path:
    """PRD documents, one Markdown file per PRD."""
    path = data_dir() / "prds"
    path.mkdir(parents=True, exist_ok=True)
    return path


def local_token_path() -> Path:
    return data_dir() / "local-device-token"


def _valid_port(value: object) -> int | None:
    try:
        port = int(str(value).strip())
    except (TypeError, ValueError):
        return None
    return port if 0 < port < 65536 else None


def stored_setting(key: str) -> object | None:
    """Read one setting straight from the database without creating or migrating it.

    The port is needed by snippets that run before the API has ever started, so this
    must neither create the database nor fail when it is missing or locked.
    """
    path = Path.home() / ".brindle" / "brindle.db"
    if not path.is_file():
        return None
    try:
        # Quoted as a URI, so that a home directory holding "?", "#" or "%" still names
        # this file rather than some other path.
        conn = sqlite3.connect(f"{path.absolute().as_uri()}?mode=ro", uri=True, timeout=2)
        try:
            row = conn.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
        finally:
            conn.close()
    except sqlite3.Error:
        return None
    if row is None:
        return None
    try:
        return json.loads(row[0])
    except (TypeError, ValueError):
        return None


def api_port() -> int:
    """The API port: ``BRINDLE_API_PORT`` wins, then the ``api_port`` setting, then 8710."""
    env = _valid_port(os.environ.get("BRINDLE_API_PORT", ""))
    if env is not None:
        return env
    stored = _valid_port(stored_setting("api_port"))
    return stored if stored is not None else DEFAULT_API_PORT


def mcp_port() -> int:
    """The MCP server's port: ``BRINDLE_MCP_PORT`` wins, then the ``mcp_port`` setting, then 8711."""
    for value in (os.environ.get("BRINDLE_MCP_PORT", ""), stored_setting("mcp_port")):
        port = _valid_port(value)
        if port is not None:
            return port
    return DEFAULT_MCP_PORT


def __getattr__(name: str) -> object:
    # API_PORT is computed when read so that the environment and the stored setting of
    # the moment count, not those of the first import.
    if name == "API_PORT":
        return api_port()
    raise AttributeError(name)
