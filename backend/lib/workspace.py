"""What this machine offers the worker: repositories, Claude Code's MCP entry and the tunnel state."""

from __future__ import annotations

import json
import logging
import os
from pathlib import Path

from backend.lib import config, tenant

log = logging.getLogger("brindle.workspace")

# Repositories are looked for this many levels below the working directory
# ("~/code/app" and "~/code/client/app"), which keeps the scan quick on big trees.
REPO_SCAN_DEPTH = 2
REPO_SCAN_MAX = 500
SKIPPED_DIRS = frozenset({"node_modules", "__pycache__", "venv", ".venv", "target", "dist", "build"})


def _is_repository(path: Path) -> bool:
    return (path / ".git").exists()


def repositories(working_dir: Path | None) -> list[str]:
    """Git repositories under the working directory, as sorted absolute paths.

    Everything listed resolves inside the working directory: links that lead out of it
    are not followed.
    """
    if working_dir is None or not working_dir.is_dir():
        return []
    root = working_dir.resolve()
    found: list[str] = []
    if _is_repository(root):
        found.append(str(root))
    level = [root]
    for _ in range(REPO_SCAN_DEPTH):
        following: list[Path] = []
        for directory in level:
            try:
                entries = sorted(os.scandir(directory), key=lambda e: e.name)
            except OSError:
                continue
            for entry in entries:
                if entry.name.startswith(".") or entry.name in SKIPPED_DIRS:
                    continue
                try:
                    if not entry.is_dir():
                        continue
                except OSError:
                    continue
                path = Path(entry.path).resolve()
                if not path.is_relative_to(root) or path == root:
                    continue
                if _is_repository(path):
                    found.append(str(path))
                    if len(found) >= REPO_SCAN_MAX:
                        return sorted(set(found))
                else:
                    following.append(path)
        level = following
    return sorted(set(found))


def tunnel_status(public_url: str) -> dict:
    """Whether this install is registered with the tunnel, and where it answers: the
    registration's own description, with the public address the API knows preferred."""
    status = {"registered": False, "public_url": "", "host_mismatch": None, "refusal": None}
    try:
        described = tenant.status()
    except Exception:  # a broken registration file must not break the pairing card
        log.exception("could not read the tunnel registration")
        described = {"registered": (config.data_dir() / tenant.CONFIG_NAME).is_file()}
    status.update({key: described[key] for key in status if key in described})
    if public_url or not isinstance(status["public_url"], str):
        status["public_url"] = public_url
    return status


def claude_config_path() -> Path:
    return Path.home() / ".claude.json"


def claude_mcp_registered(name: str = "brindle") -> bool:
    """Whether Claude Code's user configuration lists Brindle's MCP server."""
    try:
        data = json.loads(claude_config_path().read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return False
    servers = data.get("mcpServers") if isinstance(data, dict) else None
    return isinstance(servers, dict) and name in servers
