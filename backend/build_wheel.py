#!/usr/bin/env python3
"""Builds the backend wheel with the standard library alone.

Usage: python3 backend/build_wheel.py <outdir>

The machines this runs on have no `wheel` or `build` package and no package index, so
the archive is assembled here directly: the package files, then METADATA, WHEEL,
top_level.txt and a RECORD whose digests pip checks on install. The output is
reproducible: files are added in sorted order with a fixed timestamp, so the same tree
always gives the same bytes.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import sys
import tempfile
import zipfile
from pathlib import Path

PACKAGE = "backend"
SUMMARY = "Brindle's reference backend: API, worker, MCP server and launcher"
REQUIRES_PYTHON = ">=3.11"
# Zip timestamps cannot precede 1980; a fixed one keeps builds byte-for-byte repeatable.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)
DEFAULT_VERSION = "0.1.0"

# Everything under the package is shipped except what only serves development.
EXCLUDED_DIRS = {"tests", "__pycache__"}
EXCLUDED_SUFFIXES = (".md", ".pyc", ".pyo")
EXCLUDED_NAMES = {"build_wheel.py"}

_VERSION_RE = re.compile(r"""^__version__\s*=\s*["']([^"']+)["']""", re.M)
# A conservative subset of the version forms packaging tools accept.
_VALID_VERSION = re.compile(r"^[0-9]+(\.[0-9]+)*([a-z0-9.+-]*)$", re.I)


def package_version(package_dir: Path) -> str:
    """The version declared in the package's __init__.py, or the default."""
    init = package_dir / "__init__.py"
    try:
        match = _VERSION_RE.search(init.read_text(encoding="utf-8"))
    except OSError:
        match = None
    version = match.group(1) if match else DEFAULT_VERSION
    if not _VALID_VERSION.match(version):
        raise SystemExit(f"build_wheel: {version!r} is not a usable version")
    return version


def package_files(package_dir: Path) -> list[tuple[str, Path]]:
    """(archive name, source path) for every file that ships, sorted by archive name."""
    files = []
    for root, dirs, names in os.walk(package_dir):
        # Pruning in place stops os.walk from descending into excluded directories.
        dirs[:] = sorted(d for d in dirs if d not in EXCLUDED_DIRS and not d.startswith("."))
        rel_root = Path(root).relative_to(package_dir)
        for name in names:
            if name in EXCLUDED_NAMES and rel_root == Path("."):
                continue
            if name.startswith(".") or name.endswith(EXCLUDED_SUFFIXES):
                continue
            path = Path(root) / name
            if not path.is_file():
                continue
            arcname = (Path(PACKAGE) / rel_root / name).as_posix()
            files.append((arcname, path))
    files.sort()
    return files


def record_digest(data: bytes) -> str:
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _zip_info(arcname: str) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(arcname, date_time=FIXED_DATE)
    info.compress_type = zipfile.ZIP_DEFLATED
    # Regular file, rw-r--r--.
    info.external_attr = (0o100644 & 0xFFFF) << 16
    return info


def metadata_files(version: str) -> list[tuple[str, bytes]]:
    dist_info = f"{PACKAGE}-{version}.dist-info"
    metadata = (
        "Metadata-Version: 2.1\n"
        f"Name: {PACKAGE}\n"
        f"Version: {version}\n"
        f"Summary: {SUMMARY}\n"
        f"Requires-Python: {REQUIRES_PYTHON}\n"
    )
    wheel = (
        "Wheel-Version: 1.0\n"
        "Generator: brindle build_wheel.py\n"
        "Root-Is-Purelib: true\n"
        "Tag: py3-none-any\n"
    )
    return [
        (f"{dist_info}/METADATA", metadata.encode("utf-8")),
        (f"{dist_info}/WHEEL", wheel.encode("utf-8")),
        (f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode("utf-8")),
    ]


def build(outdir: Path, package_dir: Path | None = None) -> Path:
    """Writes the wheel into outdir and returns its path.

    The archive is written to a temporary name and renamed into place, so a reader never
    sees half a wheel; older backend wheels in outdir are removed afterwards so that the
    directory holds exactly one.
    """
    package_dir = package_dir or Path(__file__).resolve().parent
    version = package_version(package_dir)
    outdir.mkdir(parents=True, exist_ok=True)
    name = f"{PACKAGE}-{version}-py3-none-any.whl"
    target = outdir / name
    dist_info = f"{PACKAGE}-{version}.dist-info"

    entries = [(arc, path.read_bytes()) for arc, path in package_files(package_dir)]
    if not any(arc == f"{PACKAGE}/__init__.py" for arc, _ in entries):
        raise SystemExit(f"build_wheel: {package_dir} has no __init__.py")
    entries += metadata_files(version)

    record_lines = [f"{arc},{record_digest(data)},{len(data)}" for arc, data in entries]
    record_lines.append(f"{dist_info}/RECORD,,")
    record = ("\n".join(record_lines) + "\n").encode("utf-8")

    fd, tmp_name = tempfile.mkstemp(prefix=".wheel-", dir=outdir)
    os.close(fd)
    try:
        with zipfile.ZipFile(tmp_name, "w") as zf:
            for arc, data in entries:
                zf.writestr(_zip_info(arc), data)
            zf.writestr(_zip_info(f"{dist_info}/RECORD"), record)
        os.chmod(tmp_name, 0o644)
        os.replace(tmp_name, target)
    except BaseException:
        Path(tmp_name).unlink(missing_ok=True)
        raise
    for old in outdir.glob(f"{PACKAGE}-*.whl"):
        if old.name != name:
            old.unlink(missing_ok=True)
    return target


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: build_wheel.py <outdir>", file=sys.stderr)
        return 2
    print(build(Path(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
