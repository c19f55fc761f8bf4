"""Finding the library: the environment, the package, the install prefix, and the error naming the places."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import LIBRARY, PYTHON_DIR

PROBE = """
import json, hvx
try:
    print(json.dumps({"found": hvx.find_library()}))
except hvx.LibraryNotFound as exc:
    print(json.dumps({"error": str(exc), "tried": exc.tried, "oserror": isinstance(exc, OSError)}))
"""


def probe(site: Path, env_library=None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("HVX_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    if env_library is not None:
        env["HVX_LIBRARY"] = str(env_library)
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=str(site), capture_output=True, text=True,
                         timeout=60, check=True)
    return json.loads(out.stdout)


def package_in(site: Path) -> Path:
    """A copy of the package under site/, without any library."""
    dest = site / "hvx"
    shutil.copytree(PYTHON_DIR / "hvx", dest, ignore=shutil.ignore_patterns("__pycache__", "_native", "_install.py"))
    return dest


def test_nothing_found_names_every_place(tmp_path) -> None:
    pkg = package_in(tmp_path / "site")
    got = probe(tmp_path / "site")
    assert got["oserror"]
    text = got["error"]
    for place in ("HVX_LIBRARY (not set)", str(pkg / "_native" / "libhvx.so.1"), "find_library('hvx')",
                  "system loader: libhvx.so.1"):
        assert place in text


def test_environment_variable_first_and_reported_when_wrong(tmp_path) -> None:
    pkg = package_in(tmp_path / "site")
    (pkg / "_native").mkdir()
    shutil.copy(LIBRARY.resolve(), pkg / "_native" / "libhvx.so.1")
    assert probe(tmp_path / "site", LIBRARY)["found"] == str(LIBRARY)
    missing = tmp_path / "nowhere" / "libhvx.so.1"
    got = probe(tmp_path / "site", missing)
    assert "HVX_LIBRARY" in got["error"] and str(missing) in got["error"]


@pytest.mark.parametrize("layout", ["native", "install_file", "prefix"])
def test_library_beside_or_under_the_package(tmp_path, layout) -> None:
    if layout == "prefix":
        site = tmp_path / "prefix" / "lib" / "python3.11" / "site-packages"
        libdir = tmp_path / "prefix" / "lib"
    else:
        site = tmp_path / "site"
        libdir = tmp_path / "libs"
    pkg = package_in(site)
    if layout == "native":
        libdir = pkg / "_native"
    libdir.mkdir(parents=True, exist_ok=True)
    shutil.copy(LIBRARY.resolve(), libdir / "libhvx.so.1")
    if layout == "install_file":
        (pkg / "_install.py").write_text(f"LIBDIR = {str(libdir)!r}\n")
    assert probe(site)["found"] == str(libdir / "libhvx.so.1")
