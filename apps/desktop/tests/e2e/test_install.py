"""`make install`'s directory check: each update replaces the whole prefix, so it marks only
a directory of Brindle's own and refuses one that holds anything else, however Brindle-like
its top level looks. No window is needed; the script runs as `make install` runs it."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from conftest import REPO

ICONS = REPO / "apps" / "desktop" / "ui" / "public"
MARKER = ".brindle-install"


@pytest.fixture
def parts(tmp_path) -> tuple[Path, Path, Path]:
    """Stand-ins for the built program, the update helper and the resources."""
    exe, helper = tmp_path / "built" / "brindle", tmp_path / "built" / "brindle-update-helper"
    exe.parent.mkdir()
    for program in (exe, helper):
        program.write_text("#!/bin/sh\n")
        program.chmod(0o755)
    resources = tmp_path / "built" / "resources"
    (resources / "wheel").mkdir(parents=True)
    (resources / "wheel" / "backend-0.1.0-py3-none-any.whl").write_text("wheel")
    (resources / "dist").mkdir()
    (resources / "dist" / "index.html").write_text("<!doctype html>")
    return exe, helper, resources


def install(parts, prefix: Path) -> subprocess.CompletedProcess:
    exe, helper, resources = parts
    return subprocess.run([str(REPO / "scripts" / "install-app"), str(exe), str(helper), str(resources),
                           str(prefix), str(ICONS), ""], capture_output=True, text=True)


def files(root: Path) -> dict[str, str]:
    return {str(p.relative_to(root)): p.read_text(errors="replace") for p in root.rglob("*") if p.is_file()}


# Each prefix as it is before `make install`, as {path: content}; a path ending in "/" is
# an empty directory.
CASES = [
    # What make install lays out is always accepted.
    ("a new directory", None, True),
    ("an empty directory", {}, True),
    ("Brindle's own, marked", {MARKER: "m", "bin/brindle": "A", "resources/wheel/old.whl": "w"}, True),
    # Laid out before installs were marked: nothing but Brindle's own files.
    ("an unmarked earlier install",
     {"bin/brindle": "A", "bin/brindle-update-helper": "H", "resources/dist/index.html": "i",
      "share/icons/hicolor/512x512/apps/brindle.png": "p"}, True),
    # ~/.local with a copy of the program in bin/: its share/ is the user's data, which the
    # first update would delete.
    ("~/.local with a copied program",
     {"bin/brindle": "A", "share/keyrings/login.keyring": "secret", "share/applications/x.desktop": "x"}, False),
    ("~/.local with only an empty folder of the user's",
     {"bin/brindle": "A", "share/icons/hicolor/512x512/apps/brindle.png": "p", "share/fonts/": ""}, False),
    ("resources of something else", {"bin/brindle": "A", "resources/notes.txt": "n"}, False),
    ("/usr/local", {"bin/brindle": "A", "bin/other": "o", "lib/x.so": "x"}, False),
    ("a directory of other things", {"report.pdf": "r"}, False),
]


@pytest.mark.parametrize("before,accepted", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_install_marks_only_a_directory_of_its_own(parts, tmp_path, before, accepted):
    prefix = tmp_path / "prefix"
    if before is not None:
        prefix.mkdir()
        for name, content in before.items():
            path = prefix / name
            if name.endswith("/"):
                path.mkdir(parents=True)
                continue
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(content)
    kept = files(prefix) if prefix.exists() else {}

    done = install(parts, prefix)

    if accepted:
        assert done.returncode == 0, done.stderr
        assert (prefix / MARKER).is_file()
        assert (prefix / "bin" / "brindle").read_text() == "#!/bin/sh\n"
        assert (prefix / "resources" / "dist" / "index.html").is_file()
    else:
        assert done.returncode == 1
        assert "holds something other than Brindle; choose a directory of its own" in done.stderr
        assert files(prefix) == kept
        assert not (prefix / MARKER).exists()
