"""hvx: the Halvex digitizer board from Python, runs as numpy arrays, errors as exceptions.

    import hvx
    with hvx.open("127.0.0.1:1069") as board:
        board.external(1).mode = "RISE"
        run = board.capture(channels=[1, 2], length=1024, count=100)
        run.data          # uint16, (frames, channels, samples)

The package drives the shared library (`libhvx.so` / `hvx.dll`) through
ctypes; `hvx._lib` holds the plain declarations. The library's messages go
to the `logging` logger "hvx" (`hvx.echo_to_stdout()` also prints them).
"""

from __future__ import annotations

from ._find import find_library
from ._log import echo_to_stdout
from ._save import SavedRun, load_capture
from .board import (
    Board,
    BoardInfo,
    ExternalInput,
    Mca,
    McaHeader,
    Registers,
    StatusBlock,
    Trigger,
    TriggerWindow,
    open,
)
from .errors import ConnectionLost, HvxError, LibraryNotFound, RunError
from .runs import EVENT_DTYPE, Capture, Events, EventStream

__version__ = "1.0.0"

__all__ = [
    "open",
    "Board",
    "BoardInfo",
    "Capture",
    "Events",
    "EventStream",
    "EVENT_DTYPE",
    "ExternalInput",
    "Mca",
    "McaHeader",
    "Registers",
    "StatusBlock",
    "Trigger",
    "TriggerWindow",
    "SavedRun",
    "load_capture",
    "find_library",
    "echo_to_stdout",
    "HvxError",
    "ConnectionLost",
    "RunError",
    "LibraryNotFound",
]
