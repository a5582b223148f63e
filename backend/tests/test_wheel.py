"""The wheel built with the standard library alone, and installed as pip installs it."""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "backend" / "build_wheel.py"


def build(outdir: Path) -> Path:
    result = subprocess.run([sys.executable, str(BUILD), str(outdir)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    path = Path(result.stdout.strip())
    assert path.parent == outdir
    return path


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    return build(tmp_path_factory.mktemp("wheel"))


def test_contents_and_metadata(wheel):
    import backend

    assert wheel.name == f"backend-{backend.__version__}-py3-none-any.whl"
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        dist = f"backend-{backend.__version__}.dist-info"
        assert {f"{dist}/METADATA", f"{dist}/WHEEL", f"{dist}/top_level.txt", f"{dist}/RECORD"} <= set(names)
        for required in ("backend/__init__.py", "backend/services/launch.py", "backend/lib/runs/store.py",
                         "backend/lib/tenant.py", "backend/lib/devices/store.py"):
            assert required in names
        # Development files stay out of the product.
        for name in names:
            assert not name.startswith("backend/tests/"), name
            assert "__pycache__" not in name and not name.endswith((".md", ".pyc")), name
        assert "backend/build_wheel.py" not in names
        wheel_meta = zf.read(f"{dist}/WHEEL").decode()
        assert "Tag: py3-none-any" in wheel_meta and "Root-Is-Purelib: true" in wheel_meta
        metadata = zf.read(f"{dist}/METADATA").decode()
        assert f"Version: {backend.__version__}" in metadata and "Requires-Dist" not in metadata
        # RECORD lists every other file with its size and urlsafe, unpadded SHA-256.
        rows = list(csv.reader(io.StringIO(zf.read(f"{dist}/RECORD").decode())))
        recorded = {row[0]: row[1:] for row in rows}
        assert set(recorded) == set(names)
        assert recorded[f"{dist}/RECORD"] == ["", ""]
        for name in names:
            if name.endswith("RECORD"):
                continue
            data = zf.read(name)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert recorded[name] == [f"sha256={digest}", str(len(data))], name


def test_builds_are_reproducible_and_replace_older_wheels(tmp_path, wheel):
    (tmp_path / "backend-0.0.1-py3-none-any.whl").write_bytes(b"old")
    again = build(tmp_path)
    assert again.read_bytes() == wheel.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == [again.name]


def test_pip_installs_it_offline_into_a_fresh_venv(tmp_path, wheel):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
                              str(wheel)], capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stderr
    check = subprocess.run([str(python), "-c", "import backend.services.launch, backend.lib.tenant; print(backend.__file__)"],
                           cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stderr
    assert str(venv) in check.stdout
