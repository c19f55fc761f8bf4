"""Finding the shared library: the environment, the package, the install prefix, the system loader."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import List, Optional, Tuple

from .errors import LibraryNotFound

_WINDOWS = sys.platform.startswith("win")
_NAMES: Tuple[str, ...] = ("hvx.dll",) if _WINDOWS else ("libhvx.so.1", "libhvx.so")
_PACKAGE_DIR = Path(__file__).resolve().parent


def _loads(path: str, tried: List[str]) -> bool:
    """Whether `path` exists and the loader accepts it; records the attempt in `tried`."""
    if not os.path.exists(path):
        tried.append(f"{path} (not found)")
        return False
    try:
        ctypes.CDLL(path)
    except OSError as exc:
        tried.append(f"{path} (does not load: {exc})")
        return False
    return True


def _prefix_libdirs() -> List[Path]:
    """Library folders of the prefix the package is installed under.

    `hvx/_install.py` (written by the install) names the folder exactly;
    otherwise a package at `<prefix>/lib/python3.X/site-packages/hvx` (or
    `dist-packages`, or `<prefix>/Lib/site-packages/hvx` on Windows) gives
    `<prefix>/lib`, and `<prefix>/bin` on Windows, where DLLs live.
    """
    dirs: List[Path] = []
    try:
        from . import _install  # type: ignore[attr-defined]

        libdir = getattr(_install, "LIBDIR", None)
        if libdir:
            dirs.append(Path(libdir))
    except ImportError:
        pass
    for parent in _PACKAGE_DIR.parents:
        if parent.name.lower() == "lib" and parent.parent != parent:
            prefix = parent.parent
            dirs.append(prefix / "lib")
            if _WINDOWS:
                dirs.append(prefix / "bin")
            break
    seen: List[Path] = []
    for d in dirs:
        if d not in seen:
            seen.append(d)
    return seen


def find_library() -> str:
    """The path (or loader name) of the library to use.

    Searched in this order: the `HVX_LIBRARY` environment variable (a path to
    the file); a library inside the package (`hvx/_native/`, where wheels put
    it); the install prefix; the system loader. Raises `LibraryNotFound`
    naming every place tried when nothing loads.
    """
    tried: List[str] = []
    env = os.environ.get("HVX_LIBRARY")
    if env:
        if _loads(env, tried):
            return env
        # An explicit choice that fails is reported, not silently replaced.
        raise LibraryNotFound("HVX_LIBRARY names a library that cannot be used: " + tried[-1], tried)
    tried.append("HVX_LIBRARY (not set)")
    for name in _NAMES:
        if _loads(str(_PACKAGE_DIR / "_native" / name), tried):
            return str(_PACKAGE_DIR / "_native" / name)
    for d in _prefix_libdirs():
        for name in _NAMES:
            if _loads(str(d / name), tried):
                return str(d / name)
    system: Optional[str] = ctypes.util.find_library("hvx")
    candidates = ([system] if system else []) + list(_NAMES)
    if not system:
        tried.append("ctypes.util.find_library('hvx') (nothing)")
    for name in candidates:
        try:
            ctypes.CDLL(name)
            return name
        except OSError:
            tried.append(f"system loader: {name} (not loaded)")
    raise LibraryNotFound("the hvx library was not found; tried: " + "; ".join(tried), tried)


__all__ = ["find_library"]
