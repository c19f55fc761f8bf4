"""Runs as numpy arrays: waveform captures (`Capture`) and event runs (`Events`, `EventStream`)."""

from __future__ import annotations

import ctypes
import queue
import threading
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, TYPE_CHECKING, Union

import numpy as np

from . import _lib, _log
from ._conn import Interrupt, state
from ._units import SampleFormat
from .errors import ConnectionLost, HvxError, RunError

if TYPE_CHECKING:  # pragma: no cover
    from .board import Board

# The longest event record a length word can describe, in bytes.
MAX_RECORD_BYTES = 2 * (65536 + 12)

EVENT_DTYPE = np.dtype(
    [
        ("index", "<u8"),
        ("channel", "u1"),
        ("tag", "<u2"),
        ("samples", "<u2"),
        ("timestamp", "<u8"),
        ("time_s", "<f8"),
        ("value5", "<u2"),
        ("value6_7", "<u4"),
        ("value8", "<u2"),
        ("value9", "<u2"),
        ("word10", "<u2"),
        ("word11", "<u2"),
    ]
)
"""One event: `index` (ordinal in the run from 0), `channel` (from 1), `tag` (header word 0),
`samples` (the record's own payload length), `timestamp` (48-bit board ticks, one sampling
clock period each), `time_s` (the time stamp in seconds), and the header words: `value5`,
`value6_7` (words 6-7, word 6 low), `value8`, `value9`, `word10`, `word11`."""


def record_dict(rec: _lib.capture_info) -> Dict[str, Any]:
    """The run record as a dict of its fields by name, with `status` as its name."""
    out: Dict[str, Any] = {}
    for name, _ in rec._fields_:
        value = getattr(rec, name)
        if isinstance(value, ctypes.Array):
            value = list(value)
        out[name] = value
    out["status_code"] = rec.status
    out["status"] = _lib.status_name(rec.status)
    return out


def copy_record(rec: _lib.capture_info) -> _lib.capture_info:
    """A copy of a run record."""
    out = _lib.capture_info()
    ctypes.memmove(ctypes.byref(out), ctypes.byref(rec), ctypes.sizeof(rec))
    return out


# ---------------------------------------------------------------- waveforms


class Capture:
    """The frames of one waveform capture run.

    `data` is a `uint16` array of shape (frames, channels, samples) holding the
    stored words. The read-out (`hvx_capture_readout`) lays each channel's
    frames one after another in its own buffer, so the frames are received
    straight into one (channels, frames, samples) array, `raw`, and `data` is
    its transposed view: no copy is made (`data` is therefore not
    C-contiguous; `np.ascontiguousarray(run.data)` makes one if needed).

    `status` is the run status name and `ended_by` what ended a run early
    ("Ctrl+C", "timeout", "abort") or None. `frames` is the number of frames
    kept: a run that ended early keeps the frames the board completed.
    """

    def __init__(
        self,
        record: _lib.capture_info,
        channels: Sequence[int],
        raw: np.ndarray,
        *,
        target: str = "",
        frames_requested: int = 0,
        frames_known: bool = True,
        ended_by: Optional[str] = None,
        status: Optional[int] = None,
    ) -> None:
        self.record = copy_record(record)
        if status is not None:
            self.record.status = status
        self.channels: Tuple[int, ...] = tuple(int(c) for c in channels)
        self.raw = raw
        self.target = target
        self.frames_requested = frames_requested or int(record.count)
        self.frames_known = frames_known
        self.ended_by = ended_by
        self.format = SampleFormat(int(record.bits), float(record.sampling_mhz))

    @property
    def data(self) -> np.ndarray:
        """The stored words, `uint16`, shape (frames, channels, samples) (a view of `raw`)."""
        return self.raw.transpose(1, 0, 2)

    @property
    def frames(self) -> int:
        """Frames kept."""
        return int(self.raw.shape[1])

    @property
    def samples(self) -> int:
        """Samples per channel per frame."""
        return int(self.raw.shape[2])

    @property
    def status(self) -> str:
        """The run status name (`RUN_OK`, `RUN_ABORTED`, ...)."""
        return _lib.status_name(self.record.status)

    @property
    def info(self) -> Dict[str, Any]:
        """The run record as a dict by field name (`status` as its name, `status_code` the number)."""
        return record_dict(self.record)

    @property
    def sampling_mhz(self) -> float:
        """The run's sampling rate in MHz (samples per microsecond)."""
        return float(self.record.sampling_mhz)

    @property
    def time_us(self) -> np.ndarray:
        """The time axis of a frame in microseconds: sample index / sampling rate in MHz."""
        rate = self.sampling_mhz
        return np.arange(self.samples, dtype=np.float64) / rate if rate > 0 else np.zeros(self.samples)

    def to_volts(self, dtype: Any = np.float32) -> np.ndarray:
        """The samples in volts, shape (frames, channels, samples).

        volts = (word << code_shift) / F - 0.5, with F = 2**bits - 1 the full-scale
        code of the run's resolution and code_shift 2 at 18 bits (where a stored
        word holds the code's 16 most significant bits), else 0. This is the
        one-volt scale centred on zero of the trigger's volt levels: code 0 is
        -0.5 V, F is +0.5 V; the same conversion as the `hvx` tool's `--volts`.
        """
        f = self.format
        codes = self.data.astype(np.float64) * float(1 << f.code_shift)
        return (codes / float(f.full_scale_code) - 0.5).astype(dtype)

    def metadata(self, volts: bool = False) -> Dict[str, Any]:
        """The run record and layout as the `hvx` tool writes them beside its files."""
        from ._save import capture_metadata

        return capture_metadata(self, volts)

    def save(self, path: str, volts: bool = False) -> List[str]:
        """Writes the run as the `hvx` tool does for the same extension; returns the files written.

        `.npy`: a NumPy array (format 1.0, `<u2`, or `<f4` with `volts`) of shape
        (frames, channels, samples) and beside it a `.json` file with the run
        record, units and layout. `.h5`: dataset `waveforms` with the same keys
        as attributes (needs h5py). Either tool reads the other's files.
        """
        from ._save import save_capture

        return save_capture(self, path, volts)

    def __repr__(self) -> str:
        return (
            f"<Capture {self.status} {self.frames} frames x {len(self.channels)} channels "
            f"{list(self.channels)} x {self.samples} samples at {self.sampling_mhz:g} MHz>"
        )


def completed_frames(rec: _lib.capture_info, write_address: int) -> int:
    """Frames a stopped run completed, from REG_CAP_ADDR; -1 when the address says nothing."""
    start = 0x20000000 + _lib.DATA_START
    frame_bytes = _lib.BLOCK_BYTES * ((rec.length + 127) // 128) * rec.chnum
    stored = write_address - start
    if frame_bytes <= 0 or stored < 0 or stored > frame_bytes * rec.count:
        return -1
    return stored // frame_bytes


def run_capture(
    board: "Board", channels: List[int], length: int, count: int, mode: int, timeout_ms: int,
    out: Optional[np.ndarray] = None,
) -> Capture:
    """The waveform run behind `Board.capture` (arguments already checked; `out`
    the (channels, count, length) array to fill, or None for a new one)."""
    mask = 0
    for c in channels:
        mask |= 1 << (c - 1)
    state.not_consumer()
    with state.lock:
        lib = state.check(board)
        lost_abort = _lib.hvx_callback(lambda: _poll(lib))
        lib.hvx_capture_timeout(timeout_ms)
        lib.hvx_regist_process_thread(lost_abort)
        # The frames' array exists before the run; a new one has its pages
        # touched while the board runs, so that the read-out does not wait.
        if out is None:
            raw = np.empty((len(channels), count, length), dtype=np.uint16)
            touch: Union[_Prefault, _NoPrefault] = _Prefault(raw)
        else:
            raw, touch = out, _NoPrefault()
        try:
            with Interrupt(lib) as ctrl_c:
                try:
                    rec = lib.hvx_capture_execute(mask, length, mode, count)
                finally:
                    touch.finish()
                lib.hvx_regist_process_thread(_lib.hvx_callback())
                state.after("the capture run")
                run = _read_out(board, lib, rec, channels, count, ctrl_c.pressed, raw)
        finally:
            lib.hvx_regist_process_thread(_lib.hvx_callback())
    if ctrl_c.pressed:
        exc = KeyboardInterrupt()
        exc.run = run  # type: ignore[attr-defined]
        raise exc
    if run.record.status in (_lib.RUN_BUSY, _lib.RUN_ERROR, _lib.RUN_TIMEOUT, _lib.RUN_CORRUPTED):
        why = {
            _lib.RUN_BUSY: "another run is in progress on the board",
            _lib.RUN_ERROR: "the board ended the run with its error bit",
            _lib.RUN_TIMEOUT: f"the run did not end within the capture timeout; {run.frames} of {count} frames kept",
            _lib.RUN_CORRUPTED: "the run's data are corrupted",
        }[run.record.status]
        raise RunError(run.status, why, run if run.frames else None)
    return run


class _Prefault:
    """Writes a fresh array's pages on a thread of its own until `finish()`.

    The system maps a fresh array's memory page by page on first write; done
    while the board runs, that work is off the read-out's path. numpy drops
    the interpreter lock for each slice, so the run's own thread is not held.
    """

    SLICE = 4 << 20

    def __init__(self, arr: np.ndarray) -> None:
        self._flat = arr.reshape(-1).view(np.uint8)
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="hvx-prefault", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        for off in range(0, self._flat.shape[0], self.SLICE):
            if self._stop:
                return
            self._flat[off : off + self.SLICE] = 0

    def finish(self) -> None:
        self._stop = True
        self._thread.join()


class _NoPrefault:
    """The caller's array needs no touching."""

    def finish(self) -> None:
        pass


def _poll(lib: _lib.Library) -> None:
    # Once per poll of a capture run: a run whose connection is gone would
    # poll on (a failed register read shows the run bit set), so end it.
    if state.lost or not lib.hvx_connection_ok():
        lib.hvx_capture_abort()


def _read_out(
    board: "Board",
    lib: _lib.Library,
    rec: _lib.capture_info,
    channels: List[int],
    count: int,
    interrupted: bool,
    full: np.ndarray,
) -> Capture:
    status = int(rec.status)
    ended_by: Optional[str] = None
    stopped = False
    if interrupted and status != _lib.RUN_BUSY:
        ended_by = "Ctrl+C"
        if status == _lib.RUN_OK:
            status = _lib.RUN_ABORTED  # the library reports an interrupted run as it ended
        stopped = True
    elif status == _lib.RUN_TIMEOUT:
        ended_by, stopped = "timeout", True
    elif status == _lib.RUN_ABORTED:
        ended_by, stopped = "abort", True
    frames = 0 if status == _lib.RUN_BUSY else int(rec.count)
    known = True
    if stopped:
        addr = lib.hvx_reg_read(_lib.REG_CAP_ADDR)
        state.after("reading the write address")
        done = completed_frames(rec, addr)
        if done >= 0:
            frames = done
        else:
            known = False
    n = len(channels)
    length = int(rec.length)
    frames = min(frames, full.shape[1])
    raw = full[:, :frames, :]  # each channel's first frames, back to back as the read-out lays them
    if frames > 0 and length > 0 and n > 0:
        part = copy_record(rec)
        part.count = frames  # the first k frames lie where a k-frame run puts them
        buffers = (ctypes.c_void_p * n)(*[raw[i].ctypes.data for i in range(n)])
        got = lib.hvx_capture_readout(ctypes.byref(part), buffers, n)
        state.after("the read-out")
        if got < 0:
            raise HvxError("the read-out failed")
    return Capture(
        rec,
        channels,
        raw,
        target=state.target,
        frames_requested=count,
        frames_known=known,
        ended_by=ended_by,
        status=status,
    )


# ---------------------------------------------------------------- events


def _pad(length: int) -> int:
    return (length + 3) // 4 * 4


class Events:
    """Event records as numpy arrays.

    `records` is a structured array (`EVENT_DTYPE`: index, channel, timestamp
    in board ticks, time_s in seconds, the header words) and `samples` a
    `uint16` array of shape (n, L) of the payloads. When every record has the
    same length, `samples` is a view into the records as received (rows are
    one record apart, so it is not C-contiguous); records of other lengths
    are padded with zeros to the longest, and each keeps its own length in
    `records["samples"]`.
    """

    def __init__(
        self,
        records: np.ndarray,
        samples: np.ndarray,
        record: Optional[_lib.capture_info] = None,
        ended_by: Optional[str] = None,
    ) -> None:
        self.records = records
        self.samples = samples
        self.record = copy_record(record) if record is not None else None
        self.ended_by = ended_by

    def __len__(self) -> int:
        return int(self.records.shape[0])

    @property
    def status(self) -> Optional[str]:
        """The run status name, or None for a batch of a run still going."""
        return _lib.status_name(self.record.status) if self.record is not None else None

    @property
    def info(self) -> Dict[str, Any]:
        """The run record as a dict by field name (empty for a batch of a run still going)."""
        return record_dict(self.record) if self.record is not None else {}

    @property
    def channel(self) -> np.ndarray:
        """Channel of each event (from 1)."""
        return self.records["channel"]

    @property
    def timestamp(self) -> np.ndarray:
        """Time stamp of each event in board ticks."""
        return self.records["timestamp"]

    @property
    def time_s(self) -> np.ndarray:
        """Time stamp of each event in seconds."""
        return self.records["time_s"]

    @property
    def lengths(self) -> np.ndarray:
        """Each record's own payload length in samples."""
        return self.records["samples"]

    @staticmethod
    def concat(parts: Sequence["Events"], record: Optional[_lib.capture_info] = None,
               ended_by: Optional[str] = None) -> "Events":
        """One `Events` from several, in order (one part is taken as it is)."""
        parts = [p for p in parts if len(p)] or list(parts[:1])
        if not parts:
            return Events(np.zeros(0, EVENT_DTYPE), np.zeros((0, 0), np.uint16), record, ended_by)
        if len(parts) == 1:
            return Events(parts[0].records, parts[0].samples, record, ended_by)
        width = max(p.samples.shape[1] for p in parts)
        recs = np.concatenate([p.records for p in parts])
        samples = np.zeros((recs.shape[0], width), np.uint16)
        row = 0
        for p in parts:
            samples[row : row + len(p), : p.samples.shape[1]] = p.samples
            row += len(p)
        return Events(recs, samples, record, ended_by)

    def __repr__(self) -> str:
        width = self.samples.shape[1] if self.samples.ndim == 2 else 0
        return f"<Events {self.status or 'batch'} {len(self)} events x {width} samples>"


def parse_records(buf: np.ndarray, first_index: int, sampling_mhz: float) -> Events:
    """Events from `buf` (uint8) holding whole event records back to back.

    A run of records of one length is read with array views alone; other
    spans are walked record by record.
    """
    words = buf[: buf.shape[0] // 2 * 2].view("<u2")
    nw = words.shape[0]
    if nw < 12:
        return Events(np.zeros(0, EVENT_DTYPE), np.zeros((0, 0), np.uint16))
    length = int(words[1])
    rw = 12 + _pad(length)
    if nw % rw == 0 and bool((words[1::rw] == length).all()):
        recs = words.reshape(nw // rw, rw)
        header = recs[:, :12]
        samples = recs[:, 12 : 12 + length]
    else:
        starts: List[int] = []
        pos = 0
        while pos + 12 <= nw:
            starts.append(pos)
            pos += 12 + _pad(int(words[pos + 1]))
        if pos != nw:
            raise HvxError("event records do not fill the span delivered")
        at = np.array(starts, dtype=np.int64)
        header = words[at[:, None] + np.arange(12)]
        lengths = header[:, 1].astype(np.int64)
        samples = np.zeros((len(starts), int(lengths.max())), np.uint16)
        for i, (s, n) in enumerate(zip(starts, lengths)):
            samples[i, :n] = words[s + 12 : s + 12 + n]
    n = header.shape[0]
    out = np.empty(n, EVENT_DTYPE)
    # Each field is filled in place from the header columns: no temporary
    # the size of the whole header (fresh memory is dear to map).
    out["index"] = np.arange(first_index, first_index + n, dtype=np.uint64)
    out["tag"] = header[:, 0]
    channel = out["channel"]
    channel[...] = (header[:, 0] >> 4) & 0x1F
    channel += 1
    out["samples"] = header[:, 1]
    ts = out["timestamp"]
    ts[...] = header[:, 4]
    ts <<= np.uint64(16)
    ts |= header[:, 3]
    ts <<= np.uint64(16)
    ts |= header[:, 2]
    if sampling_mhz > 0:
        np.multiply(ts, 1.0 / (sampling_mhz * 1e6), out=out["time_s"])
    else:
        out["time_s"] = 0.0
    out["value5"] = header[:, 5]
    v67 = out["value6_7"]
    v67[...] = header[:, 7]
    v67 <<= np.uint32(16)
    v67 |= header[:, 6]
    out["value8"] = header[:, 8]
    out["value9"] = header[:, 9]
    out["word10"] = header[:, 10]
    out["word11"] = header[:, 11]
    return Events(out, samples)


_END = object()

# The first buffer of a collecting run. Memory is committed only where the
# library writes, so a large one costs address space alone; one buffer lets
# the records of most runs be read in place, with no copy. Smaller in a
# 32-bit process, whose address space is small.
_FIRST_COLLECT_CHUNK = (1 << 30) if ctypes.sizeof(ctypes.c_void_p) == 8 else (64 << 20)


class EventStream:
    """An event run whose records arrive batch by batch while it goes on.

    Use it as `with board.stream_events(...) as stream: for batch in stream:`;
    each batch is an `Events` holding what one drain of the board's ring
    brought (about once a second). The run goes on one worker thread that
    holds the library's lock; batches cross to the caller through a bounded
    queue (`queue_size` batches): a consumer that falls behind blocks the
    worker and so slows the drain, and no event is dropped or delivered twice.
    Leaving the `with` block (or `close()`) ends the run cleanly: the
    library's interrupt flag stops it, the worker is joined, and records not
    yet taken are dropped. Ctrl+C ends the run the same way; the iteration
    then delivers what was drained and raises KeyboardInterrupt.

    After the run, `record`, `status` and `ended_by` describe it, and
    `delivered` counts the events handed out.
    """

    def __init__(
        self,
        board: "Board",
        mask: int,
        length: int,
        mode: int,
        duration: Optional[float],
        max_events: Optional[int],
        queue_size: int = 8,
        buffer_bytes: int = 16 << 20,
        collect: bool = False,
    ) -> None:
        self._board = board
        self._mask, self._length, self._mode = mask, length, mode
        self._duration, self._max = duration, max_events
        self._queue: "queue.Queue[Any]" = queue.Queue(maxsize=max(1, queue_size))
        self._cap = max(int(buffer_bytes), MAX_RECORD_BYTES)
        self._collect = collect
        self._closing = False
        self._thread: Optional[threading.Thread] = None
        self._started = threading.Event()
        self._error: Optional[BaseException] = None
        self._interrupt: Optional[Interrupt] = None
        self._timer: Optional[threading.Timer] = None
        self.record: Optional[_lib.capture_info] = None
        self.ended_by: Optional[str] = None
        self.delivered = 0
        self._sampling = 0.0
        self._lib: Optional[_lib.Library] = None
        # Buffers the library fills; the one being filled and where in it.
        self._chunk = np.empty(0, np.uint8)
        self._fill = 0
        self._pending: List[Events] = []
        self._index = 0
        self._handed = 0
        self._chunks: List[Tuple[np.ndarray, int]] = []
        self._batch_cb = _lib.hvx_event_batch_callback(self._on_batch)
        self._done = False

    # -- worker side

    def _new_chunk(self, size: int) -> int:
        self._chunk = np.empty(size, np.uint8)
        self._fill = 0
        return int(self._chunk.ctypes.data)

    def _on_batch(self, data: int, nbytes: int, nrec: int, drain_end: int, capacity: Any, user: Any) -> Optional[int]:
        try:
            return self._take(data, nbytes, nrec, drain_end, capacity)
        except BaseException as exc:  # an exception must not cross the library
            self._error = exc
            if self._lib is not None:
                self._lib.hvx_interrupt()
            return None

    def _take(self, data: int, nbytes: int, nrec: int, drain_end: int, capacity: Any) -> Optional[int]:
        if self._closing:
            return None
        base = int(self._chunk.ctypes.data)
        start = data - base
        self._fill = start + nbytes
        stop = self._max is not None and self._handed + nrec >= self._max
        if self._collect:
            # Records stay where the library put them and are read once at the
            # end: the spans of one chunk lie back to back.
            self._handed += nrec
        else:
            part = parse_records(self._chunk[start : start + nbytes], self._index, self._sampling)
            self._index += len(part)
            if stop:
                keep = int(self._max) - self._handed  # type: ignore[arg-type]
                part = Events(part.records[:keep], part.samples[:keep])
            self._handed += len(part)
            self._pending.append(part)
            if drain_end or stop:
                batch = Events.concat(self._pending)
                self._pending = []
                self._hand(batch)
        if stop:
            self.ended_by = "max_events"
            assert self._lib is not None
            self._lib.hvx_interrupt()
            return None
        room = self._chunk.shape[0] - self._fill
        if self._collect:
            # Go on in the same chunk while a whole record fits; else a larger one.
            if room >= MAX_RECORD_BYTES:
                capacity[0] = room
                return base + self._fill
            self._chunks.append((self._chunk, self._fill))
            size = min(2 * self._chunk.shape[0], _FIRST_COLLECT_CHUNK)
        else:
            # A fresh chunk: the caller may hold views of the old one.
            size = self._cap
        capacity[0] = size
        return self._new_chunk(size)

    def _hand(self, batch: Events) -> None:
        if len(batch) == 0:
            return
        while not self._closing:
            try:
                self._queue.put(batch, timeout=0.1)
                return
            except queue.Full:
                continue

    def collected(self) -> Events:
        """Every event of a collecting run, once it has ended (`Board.events`)."""
        chunks = self._chunks + [(self._chunk, self._fill)]
        parts: List[Events] = []
        index = 0
        # The run's own rate (the run reloads the settings at its start).
        rate = float(self.record.sampling_mhz) if self.record is not None else self._sampling
        for chunk, used in chunks:
            if used:
                part = parse_records(chunk[:used], index, rate)
                index += len(part)
                parts.append(part)
        events = Events.concat(parts, self.record, self.ended_by)
        if self._max is not None and len(events) > self._max:
            events = Events(events.records[: self._max], events.samples[: self._max], self.record, self.ended_by)
        return events

    def _work(self) -> None:
        lib = self._lib
        assert lib is not None
        with state.lock:
            self._started.set()
            try:
                if state.lost:
                    raise ConnectionLost(f"the connection to {state.target} was lost; open the board again")
                self._sampling = float(lib.settings.sampling_mhz)
                first = self._new_chunk(max(self._cap, _FIRST_COLLECT_CHUNK) if self._collect else self._cap)
                rec = lib.hvx_evcap_execute_batched(
                    self._mask, self._length, self._mode, first, self._chunk.shape[0], self._batch_cb, None
                )
                self.record = copy_record(rec)
            except BaseException as exc:
                self._error = exc
            finally:
                lib.is_crtlc_pushed()  # a flag raised after the run's end must not end the next
        while not self._closing:
            try:
                self._queue.put(_END, timeout=0.1)
                break
            except queue.Full:
                continue

    # -- caller side

    def __enter__(self) -> "EventStream":
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def start(self) -> None:
        """Starts the run on its worker thread (done by `with`)."""
        if self._thread is not None:
            return
        lib = state.check(self._board)
        if lib.hvx_evcap_execute_batched is None:
            raise HvxError(f"the library at {lib.path} lacks hvx_evcap_execute_batched; use a newer libhvx")
        self._lib = lib
        self._interrupt = Interrupt(lib)
        self._interrupt.__enter__()
        state.stream_consumer = threading.get_ident()
        self._thread = threading.Thread(target=self._work, name="hvx-events", daemon=True)
        self._thread.start()
        self._started.wait()
        if self._duration is not None:
            self._timer = threading.Timer(self._duration, self._duration_reached)
            self._timer.daemon = True
            self._timer.start()

    def _duration_reached(self) -> None:
        if self.ended_by is None:
            self.ended_by = "duration"
        assert self._lib is not None
        self._lib.hvx_interrupt()

    def __iter__(self) -> Iterator[Events]:
        if self._thread is None:
            self.start()
        while not self._done:
            try:
                item = self._queue.get(timeout=0.1)
            except queue.Empty:
                continue
            if item is _END:
                self._done = True
                break
            self.delivered += len(item)
            yield item
        self._finish()
        self._raise_outcome()

    def _finish(self) -> None:
        if self._thread is not None:
            self._thread.join()
        if self._timer is not None:
            self._timer.cancel()
        if state.stream_consumer == threading.get_ident():
            state.stream_consumer = None
        if self._interrupt is not None:
            self._interrupt.__exit__(None, None, None)
            if self._interrupt.pressed and self.ended_by is None:
                self.ended_by = "Ctrl+C"
        _log.flush()

    @property
    def status(self) -> Optional[str]:
        """The run status name once the run has ended, else None."""
        return _lib.status_name(self.record.status) if self.record is not None else None

    @property
    def interrupted(self) -> bool:
        """Whether Ctrl+C ended the run."""
        return self._interrupt is not None and self._interrupt.pressed

    def _raise_outcome(self) -> None:
        if self._error is not None:
            raise self._error
        assert self._lib is not None
        if state.lost or not self._lib.hvx_connection_ok():
            state.lost = True
            raise ConnectionLost(f"the connection to {state.target} was lost during the event run")
        if self.interrupted and not self._closing:
            raise KeyboardInterrupt()
        rec = self.record
        if rec is not None and rec.status in (_lib.RUN_BUSY, _lib.RUN_ERROR, _lib.RUN_CORRUPTED):
            why = {
                _lib.RUN_BUSY: "another run is in progress on the board",
                _lib.RUN_ERROR: "the board refused the run or ended it with its error bit",
                _lib.RUN_CORRUPTED: "a record header was corrupted; the records before it were delivered",
            }[rec.status]
            raise RunError(_lib.status_name(rec.status), why)

    def close(self) -> None:
        """Ends the run (if still going) and joins the worker; records not yet taken are dropped."""
        if self._thread is None or self._done and not self._thread.is_alive():
            if self._thread is not None:
                self._finish()
            return
        self._closing = True
        assert self._lib is not None
        self._lib.hvx_interrupt()
        while self._thread.is_alive():
            try:
                self._queue.get(timeout=0.05)
            except queue.Empty:
                pass
        self._done = True
        self._finish()


def run_events(stream: EventStream) -> Events:
    """All the events of a run (`Board.events`): the run on its worker, collected in bulk.

    The records stay in the buffers the library filled; they are read once
    the run has ended. Ctrl+C ends the run; KeyboardInterrupt is then raised
    with the events drained until then as its `run`.
    """
    stream.start()
    try:
        assert stream._thread is not None
        while stream._thread.is_alive():
            stream._thread.join(0.1)
        stream._done = True
        stream._finish()
    except BaseException:
        stream.close()
        raise
    events = stream.collected() if stream._error is None else None
    try:
        stream._raise_outcome()
    except (KeyboardInterrupt, RunError) as exc:
        exc.run = events  # type: ignore[attr-defined]
        raise
    assert events is not None
    return events
