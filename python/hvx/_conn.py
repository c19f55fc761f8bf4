"""The process-wide connection state: the lock around every library call and the lost flag.

The library holds one connection per process and is driven from one thread
at a time, so every call into it goes through `Connection.call` (or runs
while `Connection.lock` is held), and a run holds the lock from start to end.
The lost flag is set by the library's disconnect callback (or when
`hvx_connection_ok` says the peer has gone) and stays set until the next
successful `hvx.open`.
"""

from __future__ import annotations

import signal
import threading
from typing import Any, Callable, Iterator, Optional, TYPE_CHECKING
from contextlib import contextmanager

from . import _lib, _log
from .errors import ConnectionLost, HvxError

if TYPE_CHECKING:  # pragma: no cover
    from .board import Board


class Connection:
    """Lock, lost flag and the board now open; one instance per process (`state`)."""

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.lost = False
        self.lost_during: Optional[str] = None
        self.board: Optional["Board"] = None
        self.target = ""
        # The thread that runs a streamed event run, and the thread that
        # consumes it (whose own board calls would wait on the run forever).
        self.stream_consumer: Optional[int] = None
        self._lib: Optional[_lib.Library] = None
        self._disconnect_cb = _lib.hvx_callback(self._on_disconnect)

    def lib(self) -> _lib.Library:
        """The loaded library, with the disconnect callback and the output routing installed."""
        if self._lib is None:
            lib = _lib.load()
            with self.lock:
                if self._lib is None:
                    _log.install(lib)
                    lib.hvx_disconnected_from_target(self._disconnect_cb)
                    self._lib = lib
        assert self._lib is not None
        return self._lib

    def _on_disconnect(self) -> None:
        self.lost = True

    def not_consumer(self) -> None:
        """Refuses a call from the thread that consumes a running event stream (before taking the lock)."""
        if self.stream_consumer == threading.get_ident():
            raise HvxError("an event stream is running on this thread: leave its `with` block first")

    def check(self, board: "Board") -> _lib.Library:
        """The library, after checking that `board` is the open board and its link whole."""
        self.not_consumer()
        if board is not self.board:
            raise HvxError("this board is closed (hvx.open replaces the board that was open)")
        if self.lost:
            raise ConnectionLost(f"the connection to {self.target} was lost; open the board again")
        assert self._lib is not None
        return self._lib

    def after(self, what: str) -> None:
        """Raises ConnectionLost when the link broke during the call just made."""
        assert self._lib is not None
        if not self.lost and not self._lib.hvx_connection_ok():
            self.lost = True
        if self.lost:
            _log.flush()
            raise ConnectionLost(f"the connection to {self.target} was lost during {what}")

    def call(self, board: "Board", what: str, fn: Callable[..., Any], *args: Any) -> Any:
        """fn(*args) under the lock, with the checks before and after."""
        self.not_consumer()
        with self.lock:
            self.check(board)
            result = fn(*args)
            self.after(what)
            return result


state = Connection()


class Interrupt:
    """SIGINT during a run: the handler raises the library's interrupt flag and records it.

    Installed only on the main thread (the only one Python delivers signals
    to). The run then ends through the library (which tests the flag once per
    poll), and the caller raises KeyboardInterrupt after the library returns.
    """

    def __init__(self, lib: _lib.Library) -> None:
        self.lib = lib
        self.pressed = False
        self._old: Any = None
        self._installed = False

    def _handler(self, signum: int, frame: Any) -> None:
        self.pressed = True
        self.lib.hvx_interrupt()

    def __enter__(self) -> "Interrupt":
        self.lib.is_crtlc_pushed()  # a flag left from before must not end this run
        if threading.current_thread() is threading.main_thread():
            self._old = signal.signal(signal.SIGINT, self._handler)
            self._installed = True
        return self

    def __exit__(self, *exc: object) -> None:
        if self._installed:
            signal.signal(signal.SIGINT, self._old)
        # A flag raised after the library's last test would end the next run.
        self.lib.is_crtlc_pushed()


@contextmanager
def held(board: "Board") -> Iterator[_lib.Library]:
    """The lock held for a whole run, with the board checked first."""
    state.not_consumer()
    with state.lock:
        yield state.check(board)
