"""A ticket's changes: the files its branch changes since it left its base, and their diffs.

Three git commands, each with a fixed argument list and full commit ids: the list of
files with their status and blobs (``--raw``) and their line counts (``--numstat``) in
one, then the patch, read only up to ``DIFF_MAX_BYTES``. A larger patch is not sent:
the answer names its real size and the command that shows it in a terminal, and still
lists the files. The files' order is git's in every command, so the patch's sections
are matched to the list by position.
"""

from __future__ import annotations

import shlex
import subprocess
import threading
from dataclasses import dataclass

from backend.lib.errors import ApiError, NotFound
from backend.lib.review import branches
from backend.lib.review.branches import Place

# What the board is sent at most as patch text: about 40,000 lines of code, which the
# Changes tab still draws at once. Anything larger is for a terminal or an editor.
DIFF_MAX_BYTES = 3 * 1024 * 1024
# A file's source is sent (to unfold the lines around its changes) up to this size.
SOURCE_MAX_BYTES = 2 * 1024 * 1024
DIFF_TIMEOUT_S = 60
READ_CHUNK = 64 * 1024

_STATUS = {"A": "added", "D": "deleted", "M": "modified", "R": "renamed", "C": "copied", "T": "type_changed"}
# The same options for every listing and patch, whatever the user's git configuration
# says about renames, prefixes, external diff tools, text conversion or colour.
_COMMON = ("-c", "diff.noprefix=false", "-c", "diff.mnemonicPrefix=false", "-c", "diff.relative=false",
           "diff", "--no-color", "--no-ext-diff", "--no-textconv", "--find-renames", "--no-relative")
_NULL_SHA = "0" * 40


@dataclass
class FileChange:
    path: str
    old_path: str | None
    status: str
    similarity: int | None
    old_blob: str | None
    new_blob: str | None
    added: int | None = None
    removed: int | None = None
    binary: bool = False


def size_text(size: int) -> str:
    """A size as the board says it: "14 MB", "3.4 MB"."""
    mb = size / 1_000_000
    return f"{round(mb)} MB" if mb >= 10 else f"{mb:.1f} MB"


def _paths(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def parse_listing(data: bytes) -> list[FileChange]:
    """Read ``git diff --raw --numstat -z``: every raw record, then every numstat record."""
    tokens = data.split(b"\0")
    files: list[FileChange] = []
    i = 0
    while i < len(tokens) and tokens[i].startswith(b":"):
        fields = tokens[i][1:].split(b" ")
        old_sha, new_sha, code = fields[2].decode(), fields[3].decode(), fields[4].decode()
        letter = code[:1]
        if letter in ("R", "C"):
            old_path, path = _paths(tokens[i + 1]), _paths(tokens[i + 2])
            i += 3
        else:
            old_path, path = None, _paths(tokens[i + 1])
            i += 2
        files.append(FileChange(
            path=path, old_path=old_path, status=_STATUS.get(letter, "modified"),
            similarity=int(code[1:]) if code[1:].isdigit() else None,
            old_blob=None if old_sha == _NULL_SHA else old_sha,
            new_blob=None if new_sha == _NULL_SHA else new_sha,
        ))
    n = 0
    while i < len(tokens) and tokens[i] and n < len(files):
        added, removed, rest = tokens[i].split(b"\t", 2)
        # A rename's record has an empty path and then the two paths as tokens of their own.
        i += 3 if rest == b"" else 1
        change = files[n]
        if added == b"-" and removed == b"-":
            change.binary = True
        else:
            change.added, change.removed = int(added), int(removed)
        n += 1
    return files


def split_patch(text: str) -> list[str]:
    """The patch's sections, one per file, in order. A section starts with "diff --git ";
    no line inside one can, since each of its lines starts with " ", "+", "-" or "\\"."""
    sections: list[str] = []
    current: list[str] = []
    for line in text.splitlines(keepends=True):
        if line.startswith("diff --git ") and current:
            sections.append("".join(current))
            current = []
        current.append(line)
    if current:
        sections.append("".join(current))
    return sections


def _read_limited(cmd: list[str], limit: int, timeout: float) -> tuple[bytes | None, int, int]:
    """Run ``cmd``; its output when it fits in ``limit`` bytes (else None), its whole size,
    and its exit status. Output past the limit is counted and dropped, never kept."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=branches.git_env())
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    kept: list[bytes] = []
    size = 0
    try:
        while True:
            chunk = proc.stdout.read(READ_CHUNK)
            if not chunk:
                break
            size += len(chunk)
            if size <= limit:
                kept.append(chunk)
            else:
                kept.clear()
        status = proc.wait()
    finally:
        timer.cancel()
        proc.stdout.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return (b"".join(kept) if size <= limit else None), size, status


def listing(place: Place) -> list[FileChange]:
    proc = branches.git(place.cwd, *_COMMON, "--raw", "--numstat", "-z", "--no-abbrev",
                        place.merge_base, place.tip, "--", timeout=DIFF_TIMEOUT_S)
    if proc.returncode != 0:
        raise ApiError(f"git could not list the changes of {place.branch}: {branches.err(proc)}", 500)
    return parse_listing(proc.stdout)


def command_for(place: Place) -> str:
    """The command that shows the same diff in a terminal."""
    return (f"git -C {shlex.quote(place.cwd)} diff "
            f"{shlex.quote(place.base)}...{shlex.quote(place.branch)}")


def changes(place: Place, limit: int = DIFF_MAX_BYTES) -> dict:
    """The changes the branch makes since it left its base, as the Changes tab reads them."""
    files = listing(place)
    patch, size, status = _read_limited(
        branches.argv(place.cwd, *_COMMON, "--unified=3", "--src-prefix=a/", "--dst-prefix=b/",
                      place.merge_base, place.tip, "--"),
        limit, DIFF_TIMEOUT_S)
    if status != 0:
        raise ApiError(f"git could not show the changes of {place.branch} (exit {status})", 500)
    too_large = patch is None
    sections = split_patch(patch.decode("utf-8", "replace")) if patch is not None else []
    if not too_large and len(sections) != len(files):
        raise ApiError(f"git listed {len(files)} changed files but showed {len(sections)}", 500)
    shown = []
    for i, change in enumerate(files):
        shown.append({
            "path": change.path,
            "old_path": change.old_path,
            "status": change.status,
            "similarity": change.similarity,
            "added": change.added,
            "removed": change.removed,
            "binary": change.binary,
            "old_blob": change.old_blob,
            "new_blob": change.new_blob,
            # Binary files are named, never shown.
            "patch": None if too_large or change.binary else sections[i],
        })
    return {
        "branch": place.branch,
        "base": place.base,
        "base_commit": place.merge_base,
        "head_commit": place.tip,
        "where": "worktree" if place.in_worktree else "repository",
        "command": command_for(place),
        "files": shown,
        "added": sum(c.added or 0 for c in files),
        "removed": sum(c.removed or 0 for c in files),
        "size": size,
        "limit": limit,
        "too_large": too_large,
        "message": f"This diff is {size_text(size)}; open it with the command below" if too_large else None,
    }


def source(place: Place, blob: str) -> bytes:
    """The text of one file of the diff, on either side, by the blob id the listing gave.

    Only a blob that the listing names is read: the id cannot reach anything else in the
    repository."""
    if not branches.is_sha(blob):
        raise NotFound("No such file in these changes")
    if not any(blob in (c.old_blob, c.new_blob) for c in listing(place)):
        raise NotFound("No such file in these changes")
    size = branches.git(place.cwd, "cat-file", "-s", blob)
    if size.returncode != 0:
        raise NotFound("No such file in these changes")
    if int(branches.out(size) or 0) > SOURCE_MAX_BYTES:
        raise ApiError(f"This file is {size_text(int(branches.out(size)))}: too large to unfold here", 413)
    proc = branches.git(place.cwd, "cat-file", "blob", blob)
    if proc.returncode != 0:
        raise NotFound("No such file in these changes")
    return proc.stdout
