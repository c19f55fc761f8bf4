"""The exceptions of the package."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence


class HvxError(Exception):
    """Base of every error the package raises about the board or the library."""


class ConnectionLost(HvxError):
    """The connection to the board ended: an exchange failed or the peer closed it.

    Raised by the call that met it and by every later call on the board until
    it is opened again with `hvx.open`.
    """


class RunError(HvxError):
    """A waveform or event run that the board refused or that failed.

    `status` is the run status name (`RUN_BUSY`, `RUN_ERROR`, `RUN_TIMEOUT`,
    `RUN_CORRUPTED`); `run` holds what the run delivered before it failed
    (a `Capture` or `Events`), or None when nothing was kept.
    """

    def __init__(self, status: str, message: str, run: Optional[Any] = None) -> None:
        super().__init__(f"{status}: {message}")
        self.status = status
        self.run = run


class LibraryNotFound(HvxError, OSError):
    """The shared library could not be found or loaded; `tried` lists every place tried."""

    def __init__(self, message: str, tried: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.tried: List[str] = list(tried)


__all__ = ["HvxError", "ConnectionLost", "RunError", "LibraryNotFound"]
