"""The library's messages routed into Python: the `logging` logger "hvx", optionally sys.stdout.

The library prints progress and errors as text (for example "Elapsed ...
data count=..." after each drain of an event run, "#CTRL+C pushed abort",
"Connect error : Server is not running."). `hvx_set_output` hands every byte
to a callback; here complete lines go to the logger "hvx" at INFO, with the
line's end stripped. The '!' markers that the library writes for a failing
exchange (without a line end) are kept until the next line end and logged as
part of it, or on their own when the board is closed.
"""

from __future__ import annotations

import ctypes
import logging
import sys
import threading
from typing import List, Optional

from . import _lib

logger = logging.getLogger("hvx")

_state_lock = threading.Lock()
_pending = bytearray()
_echo = False
_capture: Optional[List[str]] = None
_installed = False


def _emit(line: str) -> None:
    logger.info("%s", line)
    if _capture is not None:
        _capture.append(line)


def _write(text: "ctypes._Pointer[ctypes.c_char]", length: int, user: Optional[int]) -> None:
    data = ctypes.string_at(text, length)
    if _echo:
        out = sys.stdout
        out.write(data.decode("utf-8", "replace"))
        out.flush()
    with _state_lock:
        _pending.extend(data)
        lines: List[str] = []
        while True:
            nl = _pending.find(b"\n")
            if nl < 0:
                break
            lines.append(bytes(_pending[:nl]).decode("utf-8", "replace").rstrip("\r"))
            del _pending[: nl + 1]
    for line in lines:
        _emit(line)


# Kept referenced for as long as the library may call it.
_callback = _lib.hvx_output_callback(_write)


def install(lib: "_lib.Library") -> None:
    """Routes the library's output through this module (once per process)."""
    global _installed
    if not _installed:
        lib.hvx_set_output(_callback, None)
        _installed = True


def flush() -> None:
    """Logs a partial line still held (such as '!' markers)."""
    with _state_lock:
        rest = bytes(_pending).decode("utf-8", "replace").rstrip("\r\n")
        _pending.clear()
    if rest:
        _emit(rest)


def echo_to_stdout(on: bool = True) -> None:
    """Also copy the library's messages, as printed, to `sys.stdout` (off by default)."""
    global _echo
    _echo = bool(on)


class collect:
    """Context manager that collects the lines logged inside it (for error messages)."""

    def __enter__(self) -> List[str]:
        global _capture
        self._outer = _capture
        _capture = []
        return _capture

    def __exit__(self, *exc: object) -> None:
        global _capture
        flush_lines = _capture
        _capture = self._outer
        if self._outer is not None and flush_lines:
            self._outer.extend(flush_lines)


__all__ = ["logger", "install", "flush", "echo_to_stdout", "collect"]
