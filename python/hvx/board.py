"""The board as Python values: `open`, `Board` and the objects it hands out."""

from __future__ import annotations

import ctypes
import numbers
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _lib, _log
from ._conn import held, state
from .errors import ConnectionLost, HvxError
from .runs import Capture, Events, EventStream, run_capture, run_events

CHIP_NAMES = {0: None, 1: "AD9633", 2: "AD9253", 3: "AD9653"}
RESOLUTION_BITS = (12, 14, 16, 18)

ChannelsArg = Union[int, Iterable[int]]


def _int(value: Any, name: str, lo: int, hi: int) -> int:
    """value as an int within lo..hi, else ValueError (bools and non-integers refused)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    v = int(value)
    if not lo <= v <= hi:
        raise ValueError(f"{name} must lie in {lo}..{hi}, not {v}")
    return v


def _name_or_number(value: Any, names: Sequence[str], what: str) -> int:
    if isinstance(value, str):
        key = value.strip().upper()
        if key in names:
            return names.index(key)
        raise ValueError(f"unknown {what} {value!r}; one of {', '.join(names)}")
    return _int(value, what, 0, len(names) - 1)


def _full_scale(resolution_code: int) -> int:
    return {0: 4095, 1: 16383, 2: 65535, 3: 262143}.get(resolution_code, 4095)


def open(target: str = "127.0.0.1:1069", timeout: Optional[float] = 10.0) -> "Board":
    """Connects to the board server at `target` ("host" or "host:port", default port 1069).

    `timeout` (seconds; None or 0 for none) bounds the connect and every
    exchange: an exchange that takes longer fails and the board raises
    `ConnectionLost`. Returns a `Board`, a context manager that closes the
    connection on exit.

    The library holds one connection per process: a second `open` while a
    board is open REPLACES it. The first `Board` is closed (its methods raise
    `HvxError`), and the new one takes the connection.
    """
    if not isinstance(target, str) or not target or "\0" in target:
        raise ValueError(f"target must be a non-empty text 'host' or 'host:port', not {target!r}")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) or timeout < 0):
        raise ValueError(f"timeout must be a number of seconds >= 0 or None, not {timeout!r}")
    lib = state.lib()
    state.not_consumer()
    with state.lock:
        old = state.board
        state.board = None
        if old is not None:
            lib.hvx_close()
        lib.hvx_set_timeout(int(round(timeout * 1000)) if timeout else 0)
        with _log.collect() as lines:
            ok = lib.hvx_open(_lib.IF_REMOTE, target.encode("utf-8"))
            _log.flush()
        if not ok:
            why = "; ".join(l for l in lines if l) or "the connection failed"
            raise HvxError(f"cannot open {target}: {why}")
        board = Board(target, lib)
        state.board = board
        state.target = target
        state.lost = False
        return board


@dataclass
class BoardInfo:
    """What the board and the library say about themselves (`Board.info()`).

    Versions: `library_path`, `driver_version`, `firmware_version` and
    `firmware_date` (constants of the library, the firmware it was written
    for), `fpga_version` and `server_version` (read from the board). ADC:
    `chips`, `clock_mhz`, `divider`, `sampling_mhz`, `resolution_bits`,
    `test_mode`; `chip_types` (per position 0-7: "AD9633", "AD9253", "AD9653"
    or None) and `chip_mhz` from discovery. `calibration` maps each channel
    (from 1) to True (OK) or False (NG). Sensors: `temperature_c`,
    `vccint_v`, `vccaux_v`, `vccddro_v`. Time: `gps_time` (s), `gps_10ns`,
    `gps_maxcount`, and `time48` (board ticks).
    """

    target: str
    library_path: str
    driver_version: int
    firmware_version: str
    firmware_date: str
    fpga_version: int
    server_version: int
    chips: int
    clock_mhz: int
    divider: int
    sampling_mhz: float
    resolution_bits: int
    test_mode: bool
    chip_types: List[Optional[str]] = field(default_factory=list)
    chip_mhz: List[int] = field(default_factory=list)
    calibration: Dict[int, bool] = field(default_factory=dict)
    temperature_c: float = 0.0
    vccint_v: float = 0.0
    vccaux_v: float = 0.0
    vccddro_v: float = 0.0
    gps_time: int = 0
    gps_10ns: int = 0
    gps_maxcount: int = 0
    time48: int = 0


class Registers:
    """`board.reg[i]` reads board register i, `board.reg[i] = v` writes it (one exchange each)."""

    def __init__(self, board: "Board") -> None:
        self._board = board

    def __getitem__(self, index: int) -> int:
        i = _int(index, "register index", 0, 0x7FFFFFF)
        return int(self._board._call("a register read", "hvx_reg_read", i))

    def __setitem__(self, index: int, value: int) -> None:
        i = _int(index, "register index", 0, 0xFFFFF)
        v = _int(value, "register value", 0, 0xFFFFFFFF)
        if not self._board._call("a register write", "hvx_reg_write", i, v):
            raise HvxError(f"register {i} was not written")


class Trigger:
    """The trigger of one channel (`board.trigger(ch)`).

    `type` by name (OFF UPPER LOWER CROSS DISCRI RISE FALL LINKAGE USER) or
    number; `level` in ADC codes (0 to the full scale F of the resolution),
    `volts` on the one-volt scale (code / F - 0.5, so -0.5 to 0.5); `gcap`;
    the counters `pedestal`, `rate` and `pulse_height`. Writing the type or
    the level writes the whole trigger word and so clears gcap (as the board
    does); `set(...)` writes several at once, gcap last.
    """

    def __init__(self, board: "Board", channel: int) -> None:
        self._board = board
        self.channel = channel

    @property
    def type(self) -> str:
        """The trigger type's name."""
        return _lib.TRIG_TYPES[min(int(self._board._call("a trigger read", "hvx_trig_gettype", self.channel)), 8)]

    @type.setter
    def type(self, value: Union[str, int]) -> None:
        self.set(type=value)

    @property
    def level(self) -> int:
        """The trigger level in ADC codes."""
        return int(self._board._call("a trigger read", "hvx_trig_getadcval", self.channel))

    @level.setter
    def level(self, value: int) -> None:
        self.set(level=value)

    @property
    def volts(self) -> float:
        """The trigger level in volts (code / F - 0.5)."""
        return float(self._board._call("a trigger read", "hvx_trig_getvoltage", self.channel))

    @volts.setter
    def volts(self, value: float) -> None:
        self.set(volts=value)

    @property
    def gcap(self) -> bool:
        """The gcap flag (bit 28 of the trigger word)."""
        return bool(self._board._call("a trigger read", "hvx_trig_get_gcap", self.channel))

    @gcap.setter
    def gcap(self, value: bool) -> None:
        self.set(gcap=value)

    @property
    def pedestal(self) -> int:
        """The channel's pedestal counter."""
        return int(self._board._call("a counter read", "hvx_trig_pedestal", self.channel))

    @property
    def rate(self) -> int:
        """The channel's trigger rate counter (per second)."""
        return int(self._board._call("a counter read", "hvx_trig_rate", self.channel))

    @property
    def pulse_height(self) -> int:
        """The channel's pulse height counter."""
        return int(self._board._call("a counter read", "hvx_trig_pulseheight", self.channel))

    def set(
        self,
        type: Union[str, int, None] = None,
        level: Optional[int] = None,
        volts: Optional[float] = None,
        gcap: Optional[bool] = None,
    ) -> None:
        """Writes the given fields: type and level (or volts) in one word, then gcap."""
        if level is not None and volts is not None:
            raise ValueError("give the level in codes or in volts, not both")
        full = _full_scale(int(self._board._lib.settings.resolution))
        t = _name_or_number(type, _lib.TRIG_TYPES, "trigger type") if type is not None else None
        lv = _int(level, "trigger level", 0, full) if level is not None else None
        if volts is not None:
            if isinstance(volts, bool) or not isinstance(volts, numbers.Real) or not -0.5 <= float(volts) <= 0.5:
                raise ValueError(f"trigger volts must lie in -0.5..0.5, not {volts!r}")
        with held(self._board):
            if t is not None or lv is not None or volts is not None:
                if t is None:
                    t = min(int(self._board._call("a trigger read", "hvx_trig_gettype", self.channel)), 8)
                if volts is not None:
                    self._board._call("a trigger write", "hvx_trig_set_voltage", self.channel, t, float(volts))
                else:
                    if lv is None:
                        lv = int(self._board._call("a trigger read", "hvx_trig_getadcval", self.channel))
                    self._board._call("a trigger write", "hvx_trig_set", self.channel, t, lv)
            if gcap is not None:
                self._board._call("a trigger write", "hvx_trig_set_gcap", self.channel, 1 if gcap else 0)

    def __repr__(self) -> str:
        return f"<Trigger ch{self.channel} {self.type} level {self.level}>"


@dataclass
class TriggerWindow:
    """The trigger window: `pre` (pre-trigger samples), `post` (post-trigger samples), `fixed`."""

    pre: int
    post: int
    fixed: bool


class ExternalInput:
    """External trigger input 1-4 (`board.external(n)`); `mode` is OFF, RISE, FALL or HIGH."""

    def __init__(self, board: "Board", input: int) -> None:
        self._board = board
        self.input = input

    @property
    def mode(self) -> str:
        """The input's mode name."""
        m = int(self._board._call("an external trigger read", "hvx_exttrig_get", self.input))
        return _lib.EXTTRIG_MODES[m] if 0 <= m < 4 else str(m)

    @mode.setter
    def mode(self, value: Union[str, int]) -> None:
        m = _name_or_number(value, _lib.EXTTRIG_MODES, "external trigger mode")
        self._board._call("an external trigger write", "hvx_exttrig_set", self.input, m)

    def __repr__(self) -> str:
        return f"<ExternalInput {self.input} {self.mode}>"


@dataclass
class StatusBlock:
    """One status block of the board server: `raw` bytes and `fields` decoded (None when the layout is unknown)."""

    name: str
    raw: bytes
    fields: Optional[Dict[str, Any]]

    @property
    def words(self) -> np.ndarray:
        """The block as 32-bit little-endian words."""
        return np.frombuffer(self.raw[: len(self.raw) // 4 * 4], "<u4")


_STATUS_MAGIC = 0x54535848  # "HXST"
_MCA_MAGIC = 0x3141434D  # "MCA1"


def _server_status_fields(w: np.ndarray) -> Optional[Dict[str, Any]]:
    if len(w) < 22 or int(w[0]) != _STATUS_MAGIC:
        return None
    v = [int(x) for x in w[:22]]
    return {
        "server_version": v[1],
        "fpga_version": v[2],
        "adc_config": v[3],
        "sampling_khz": v[4],
        "time48": v[6] << 32 | v[5],
        "gps_time": v[7],
        "gps_10ns": v[8],
        "xadc_codes": v[9:13],
        "capture_control": v[13],
        "write_address": v[14],
        "events": v[15],
        "events_total": v[16],
        "ring_end": v[17],
        "mca_running": v[18] != 0,
        "server_evcap_running": v[19] != 0,
        "clock_phase": v[20],
        "chips": v[21],
    }


_EVCAP_FIELDS = (
    "running",
    "records_collected",
    "records_held",
    "bytes_held",
    "records_dropped",
    "elapsed_ms",
    "mask",
    "record_length",
    "record_limit",
    "bytes_handed_out",
)


@dataclass
class McaHeader:
    """The MCA header: the first 64 of its 128 bytes as `raw`, `fields` decoded (None when unknown).

    `histogram` holds the counts the server attached to this header (MCA
    started with `attach=True`), `uint32` of shape (channels, bins), else None.
    """

    raw: bytes
    fields: Optional[Dict[str, Any]]
    histogram: Optional[np.ndarray] = None


class Mca:
    """The board server's MCA (`board.mca`): start, stop, clear, header, data."""

    def __init__(self, board: "Board") -> None:
        self._board = board

    def _confirm(self, what: str, sent: int) -> None:
        # A request without a reply goes out even to a server that has left:
        # one exchange after it shows whether the server is still there.
        self._board._call(what, "hvx_remote_version")
        if sent < 0:
            raise HvxError(f"{what} failed")

    def start(self, bins: int = 0, attach: bool = True, clear: bool = False) -> None:
        """Starts counting with `bins` bins per channel (0: the server's default).

        `attach` asks the server to send the histogram with every header (so
        that `data()` can fetch it); `clear` zeros the histogram first.
        """
        b = _int(bins, "bins", 0, 0x7FFFFFFF)
        with held(self._board):
            sent = self._board._call("the MCA start", "hvx_mca_start", b, 1 if attach else 0, 1 if clear else 0)
            self._confirm("the MCA start", sent)

    def stop(self) -> None:
        """Stops counting; the histogram stays."""
        with held(self._board):
            self._confirm("the MCA stop", self._board._call("the MCA stop", "hvx_mca_stop"))

    def clear(self) -> None:
        """Zeros the histogram and the totals."""
        with held(self._board):
            self._confirm("the MCA clear", self._board._call("the MCA clear", "hvx_mca_clear"))

    def header(self) -> McaHeader:
        """The MCA header, with the histogram the server attaches to it taken off the connection too."""
        with held(self._board):
            buf = ctypes.create_string_buffer(64)
            got = self._board._call("the MCA header", "hvx_get_mcaheader", buf)
            if got < 0:
                raise HvxError("the MCA header request failed")
            w = np.frombuffer(buf.raw, "<u4")
            fields: Optional[Dict[str, Any]] = None
            hist: Optional[np.ndarray] = None
            if int(w[0]) == _MCA_MAGIC:
                v = [int(x) for x in w]
                fields = {
                    "running": v[1] != 0,
                    "bins": v[2],
                    "channels": v[3],
                    "histogram_bytes": v[4],
                    "flags": v[5],
                    "total_counts": v[10] << 32 | v[6],
                    "live_ms": v[7],
                    "value": v[8],
                    "bits": v[9],
                }
                # The histogram follows on the connection and must be taken
                # before the next request, or the link falls out of step.
                nbytes = v[4]
                if nbytes:
                    if nbytes > (256 << 20):
                        raise HvxError("the MCA header announces an implausible histogram size")
                    hist = np.empty(nbytes // 4, "<u4")
                    n = self._board._call("the MCA data", "hvx_get_mcadata", hist.ctypes.data, nbytes)
                    if n != nbytes:
                        state.lost = True
                        raise ConnectionLost(f"the connection to {state.target} was lost during the MCA data")
            if hist is not None and fields is not None:
                bins, chans = fields["bins"], fields["channels"]
                if bins < 1 or chans < 1 or bins * chans != hist.shape[0]:
                    raise HvxError(f"the histogram holds {hist.shape[0]} counts, not {chans} x {bins}")
                hist = hist.reshape(chans, bins)
            return McaHeader(buf.raw, fields, hist)

    def data(self) -> np.ndarray:
        """The histogram, `uint32` of shape (channels, bins); needs `start(attach=True)`."""
        header = self.header()
        if header.fields is None:
            raise HvxError("the MCA header has an unknown layout")
        if header.histogram is None:
            raise HvxError("no histogram follows the MCA header: start the MCA with attach=True")
        return header.histogram


class Board:
    """An open connection to the board (from `hvx.open`); a context manager that closes it on exit.

    Every method holds the package's lock around its library calls, so that
    threads never interleave bytes on the connection; a run holds it from
    start to end. Bad arguments raise ValueError before anything is sent; a
    lost connection raises `ConnectionLost` from then on, until `hvx.open`.
    """

    def __init__(self, target: str, lib: _lib.Library) -> None:
        self.target = target
        self._lib = lib
        self.reg = Registers(self)
        self.mca = Mca(self)

    # -- plumbing

    def _call(self, what: str, name: str, *args: Any) -> Any:
        return state.call(self, what, getattr(self._lib, name), *args)

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection (nothing is sent); a closed board's methods raise HvxError."""
        state.not_consumer()
        with state.lock:
            if state.board is self:
                self._lib.hvx_close()
                state.board = None
        _log.flush()

    @property
    def closed(self) -> bool:
        """Whether this board has been closed (or replaced by a later `hvx.open`)."""
        return state.board is not self

    @property
    def connected(self) -> bool:
        """Whether the connection is whole (sends nothing)."""
        state.not_consumer()
        with state.lock:
            return state.board is self and not state.lost and bool(self._lib.hvx_connection_ok())

    def __repr__(self) -> str:
        return f"<Board {self.target}{' closed' if self.closed else ''}>"

    # -- channels

    @property
    def channel_count(self) -> int:
        """Channels of the board: 8 per ADC chip (as the ADC settings were last read)."""
        return int(self._lib.settings.adcnum) * 8

    def _channels(self, channels: ChannelsArg) -> List[int]:
        """Ascending channel numbers 1..min(32, channel_count), else ValueError."""
        if isinstance(channels, numbers.Integral) and not isinstance(channels, bool):
            items = [channels]
        else:
            try:
                items = list(channels)  # type: ignore[arg-type]
            except TypeError:
                raise ValueError(f"channels must be a channel number or a list of them, not {channels!r}") from None
        if not items:
            raise ValueError("no channel given")
        top = min(32, self.channel_count)
        out = sorted({_int(c, "channel", 1, top) for c in items}) if top >= 1 else []
        if not out:
            raise ValueError("the board has no channels")
        if len(out) != len(items):
            raise ValueError(f"a channel is given twice in {items}")
        return out

    def _channel(self, channel: int) -> int:
        return _int(channel, "channel", 1, max(self.channel_count, 1))

    # -- the board as values

    def info(self) -> BoardInfo:
        """Versions, ADC settings, discovered chips, calibration, sensors and times."""
        lib = self._lib
        with held(self):
            call = self._call
            fpga = call("the FPGA version read", "hvx_fpga_version")
            server = call("the server version request", "hvx_remote_version")
            count = ctypes.c_int(0)
            names = ctypes.create_string_buffer(8 * 32)
            call("the chip discovery", "hvx_adc_enumerate", ctypes.byref(count), names)
            call("the ADC settings read", "hvx_adc_getfreq")
            s = lib.settings
            calibration: Dict[int, bool] = {}
            for chip in range(int(s.adcnum)):
                word = int(call("the calibration read", "hvx_reg_read", _lib.REG_CAL_STATUS + chip // 2))
                half = (word >> 16) if chip % 2 else word
                for k in range(8):
                    calibration[chip * 8 + k + 1] = (half >> (2 * k)) & 3 == 3
            temp = call("a sensor read", "hvx_xadc_tempe")
            vccint = call("a sensor read", "hvx_xadc_vccint")
            vccaux = call("a sensor read", "hvx_xadc_vccaux")
            vccddro = call("a sensor read", "hvx_xadc_vccddro")
            g = [ctypes.c_int(0) for _ in range(3)]
            call("the GPS read", "hvx_gps_time", *[ctypes.byref(x) for x in g])
            t48 = call("the board time read", "hvx_time48")
            fw = int(lib.hvx_firmware_version())
            date = int(lib.hvx_firmware_date())
            return BoardInfo(
                target=self.target,
                library_path=lib.path,
                driver_version=int(lib.hvx_driver_version()),
                firmware_version=".".join(str((fw >> sh) & 0xFF) for sh in (24, 16, 8, 0)),
                firmware_date=f"{date >> 16:04x}-{(date >> 8) & 0xFF:02x}-{date & 0xFF:02x}",
                fpga_version=int(fpga),
                server_version=int(server),
                chips=int(s.adcnum),
                clock_mhz=int(s.clock_mhz),
                divider=int(s.divider),
                sampling_mhz=float(s.sampling_mhz),
                resolution_bits=RESOLUTION_BITS[s.resolution] if 0 <= s.resolution < 4 else 0,
                test_mode=bool(s.testmode),
                chip_types=[CHIP_NAMES.get(int(t), f"type {int(t)}") for t in s.chip_type],
                chip_mhz=[int(m) for m in s.chip_mhz],
                calibration=calibration,
                temperature_c=float(temp),
                vccint_v=float(vccint),
                vccaux_v=float(vccaux),
                vccddro_v=float(vccddro),
                gps_time=g[0].value,
                gps_10ns=g[1].value,
                gps_maxcount=g[2].value,
                time48=int(t48),
            )

    @property
    def sampling_rate(self) -> float:
        """The sampling rate in MHz (read from the board); set it in whole MHz (the nearest the board offers)."""
        with held(self):
            self._call("the ADC settings read", "hvx_adc_getfreq")
            return float(self._lib.settings.sampling_mhz)

    @sampling_rate.setter
    def sampling_rate(self, mhz: float) -> None:
        if isinstance(mhz, bool) or not isinstance(mhz, numbers.Real) or mhz != int(mhz) or not 1 <= mhz <= 1000:
            raise ValueError(f"the sampling rate is set in whole MHz (1..1000), not {mhz!r}")
        with held(self):
            if not self._call("the rate change", "hvx_adc_freq", int(mhz)):
                raise HvxError("the board did not confirm the rate change")
            self._call("the ADC settings read", "hvx_adc_getfreq")

    @property
    def test_mode(self) -> bool:
        """The ADC test mode (frames then hold a known pattern instead of the signal)."""
        return bool(self._call("the test mode read", "hvx_adc_is_testmode"))

    @test_mode.setter
    def test_mode(self, on: bool) -> None:
        if not isinstance(on, (bool, int, np.bool_)):
            raise ValueError(f"test_mode is True or False, not {on!r}")
        if not self._call("the test mode write", "hvx_adc_testmode", 1 if on else 0, 0):
            raise HvxError("the test mode was not written")

    def adc_value(self, channel: int) -> int:
        """The live ADC value of `channel` (full code at every resolution)."""
        return int(self._call("the ADC value read", "hvx_adc_val", self._channel(channel)))

    @property
    def time48(self) -> int:
        """The board's 48-bit time counter, in sampling clock ticks."""
        return int(self._call("the board time read", "hvx_time48"))

    # -- memory

    def read_memory(self, addr: int, n: int, dtype: Any = np.uint8) -> np.ndarray:
        """`n` bytes of the capture memory window from byte `addr`, as an array of `dtype`."""
        dt = np.dtype(dtype)
        a = _int(addr, "address", 0, _lib.WINDOW_BYTES - 1)
        size = _int(n, "byte count", 0, _lib.WINDOW_BYTES - a)
        if size % dt.itemsize:
            raise ValueError(f"{size} bytes do not hold whole {dt} values")
        out = np.empty(size, np.uint8)
        if size:
            got = self._call("a memory read", "hvx_mem_read", a, size, out.ctypes.data)
            if got != size:
                raise HvxError(f"the memory read moved {got} of {size} bytes")
        return out.view(dt)

    def read_table(self, items: Iterable[Tuple[int, int]], dtype: Any = np.uint8) -> np.ndarray:
        """The blocks `items` ((address, byte count) pairs) read in one exchange, back to back."""
        dt = np.dtype(dtype)
        pairs = [(int(_int(a, "address", 0, _lib.WINDOW_BYTES - 1)), _int(s, "byte count", 0, _lib.WINDOW_BYTES))
                 for a, s in items]
        for a, s in pairs:
            if a + s > _lib.WINDOW_BYTES:
                raise ValueError(f"block {a:#x} + {s} reaches past the memory window")
        if not pairs:
            raise ValueError("no table item given")
        total = sum(s for _, s in pairs)
        if total > 0x7FFFFFFF or 12 + 8 * len(pairs) > 0x7FFFFFFF:
            raise ValueError("the table read does not fit 31 bits")
        if total % dt.itemsize:
            raise ValueError(f"{total} bytes do not hold whole {dt} values")
        table = (_lib.mem_table_item * len(pairs))(*[_lib.mem_table_item(a, s) for a, s in pairs])
        out = np.empty(total, np.uint8)
        got = self._call("a table read", "hvx_mem_read_table", out.ctypes.data, table, len(pairs))
        if got != len(pairs):
            raise HvxError("the table read failed")
        return out.view(dt)

    # -- triggers

    def trigger(self, channel: int) -> Trigger:
        """The trigger of `channel` (from 1)."""
        return Trigger(self, self._channel(channel))

    def window(self, pre: Optional[int] = None, post: Optional[int] = None, fixed: Optional[bool] = None) -> TriggerWindow:
        """Sets the given fields of the trigger window and returns the window as it stands."""
        p = _int(pre, "pre", 0, 0xFFFF) if pre is not None else None
        q = _int(post, "post", 0, 0x3FFF) if post is not None else None
        with held(self):
            if p is not None:
                self._call("the window write", "hvx_pretrig_set", p)
            if q is not None:
                self._call("the window write", "hvx_posttrig_set", q)
            if fixed is not None:
                self._call("the window write", "hvx_posttrig_fixed", 1 if fixed else 2)
            return TriggerWindow(
                pre=int(self._call("the window read", "hvx_pretrig_get")),
                post=int(self._call("the window read", "hvx_posttrig_get")),
                fixed=bool(self._call("the window read", "hvx_posttrig_is_fixed")),
            )

    def external(self, input: int) -> ExternalInput:
        """External trigger input `input` (1-4)."""
        return ExternalInput(self, _int(input, "external input", 1, 4))

    @property
    def or_trigger(self) -> bool:
        """The OR trigger flag."""
        return bool(self._call("the OR trigger read", "hvx_trig_is_ortrig"))

    @or_trigger.setter
    def or_trigger(self, on: bool) -> None:
        self._call("the OR trigger write", "hvx_trig_ortrig", 1 if on else 0)

    # -- runs

    def capture(
        self,
        channels: ChannelsArg = (1, 2, 3, 4),
        length: int = 1024,
        count: int = 100,
        timeout: Optional[float] = None,
        mode: int = 0,
        out: Optional[np.ndarray] = None,
    ) -> Capture:
        """Runs a waveform capture and reads it out: `count` frames of `length` samples per channel.

        `out`, when given, receives the frames instead of a new array: the
        `data` of an earlier `Capture` with the same channels, length and
        count (any uint16 array of shape (count, channels, length) whose
        (channels, count, length) transpose is C-contiguous and writable).
        Repeated captures into one `out` skip the cost of fresh memory; the
        returned `Capture.data` is then a view of `out`, overwritten.

        `timeout` (seconds) is the capture timeout; None waits until the board
        ends the run. Returns a `Capture`; an aborted run is returned with its
        status. Raises `RunError` for RUN_BUSY, RUN_ERROR and RUN_TIMEOUT
        (its `run` holds the frames the board completed, if any). Ctrl+C
        stops the run through the library's interrupt flag; once the library
        has returned, the completed frames are read out and KeyboardInterrupt
        is raised with them as its `run`; the connection stays usable.
        Waveform runs need a trigger: with every channel trigger and external
        input off the board captures nothing (turn on `external(1)`).
        """
        chans = self._channels(channels)
        n = _int(length, "length", 1, 0x7FFFFFFF)
        c = _int(count, "count", 1, 0x7FFFFFFF)
        m = _int(mode, "mode", 0, 3)
        if m == 2:
            raise ValueError("mode must be 0, 1 or 3")
        if timeout is not None and (
            isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) or not 0 < timeout <= 2**31 / 1000
        ):
            raise ValueError(f"timeout is a number of seconds > 0 or None, not {timeout!r}")
        need = _lib.BLOCK_BYTES * ((n + 127) // 128) * c * len(chans)
        if _lib.DATA_START + need > _lib.WINDOW_BYTES:
            raise ValueError(
                f"{c} frames of {n} samples on {len(chans)} channels need {need} bytes of capture memory; "
                f"{_lib.WINDOW_BYTES - _lib.DATA_START} are available"
            )
        ms = max(1, int(round(timeout * 1000))) if timeout else 0
        raw = None
        if out is not None:
            if not isinstance(out, np.ndarray) or out.dtype != np.uint16 or out.shape != (c, len(chans), n):
                raise ValueError(
                    f"out must be a uint16 array of shape {(c, len(chans), n)} (frames, channels, samples), not "
                    f"{getattr(out, 'dtype', type(out).__name__)} {getattr(out, 'shape', '')}"
                )
            raw = out.transpose(1, 0, 2)
            if not raw.flags.c_contiguous or not out.flags.writeable:
                raise ValueError("out must be writable, laid out as a Capture's data (channels, frames, samples in memory)")
        return run_capture(self, chans, n, c, m, ms, raw)

    def _event_args(
        self, channels: ChannelsArg, length: int, mode: int, duration: Optional[float], max_events: Optional[int]
    ) -> Tuple[int, int, int, Optional[float], Optional[int]]:
        chans = self._channels(channels)
        n = _int(length, "length", 1, 65535)
        m = _int(mode, "mode", 4, 5)
        if duration is not None:
            if isinstance(duration, bool) or not isinstance(duration, numbers.Real) or duration <= 0:
                raise ValueError(f"duration is a number of seconds > 0 or None, not {duration!r}")
            if m == 4 and duration > n:
                raise ValueError(f"in mode 4 the board ends the run after about length = {n} s; duration {duration} is longer")
        mx = _int(max_events, "max_events", 1, 2**62) if max_events is not None else None
        if mx is not None and m == 5 and mx > n:
            raise ValueError(f"in mode 5 the board ends the run after length = {n} events; max_events {mx} is more")
        mask = 0
        for ch in chans:
            mask |= 1 << (ch - 1)
        return mask, n, m, (float(duration) if duration is not None else None), mx

    def events(
        self,
        channels: ChannelsArg = (1,),
        length: int = 64,
        mode: int = 4,
        duration: Optional[float] = None,
        max_events: Optional[int] = None,
    ) -> Events:
        """Runs an event capture and returns every event as an `Events`.

        `length` is the samples per event; the board also ends the run from it:
        mode 4 after about `length` seconds, mode 5 after `length` events.
        `duration` (seconds) and `max_events` end it earlier (exactly the first
        `max_events` events are kept). Raises `RunError` for RUN_BUSY,
        RUN_ERROR and RUN_CORRUPTED (its `run` holds the events before the bad
        record). Ctrl+C ends the run cleanly; KeyboardInterrupt is raised
        after the library returns, with the events drained as its `run`.
        """
        mask, n, m, d, mx = self._event_args(channels, length, mode, duration, max_events)
        return run_events(EventStream(self, mask, n, m, d, mx, collect=True))

    def stream_events(
        self,
        channels: ChannelsArg = (1,),
        length: int = 64,
        mode: int = 4,
        duration: Optional[float] = None,
        max_events: Optional[int] = None,
        queue_size: int = 8,
        buffer_bytes: int = 16 << 20,
    ) -> EventStream:
        """An event run whose events arrive batch by batch, once per drain (see `EventStream`).

        Arguments as `events`; `queue_size` bounds the batches waiting for the
        consumer (a full queue slows the drain, nothing is dropped).
        `buffer_bytes` is the size of each buffer the library fills with
        records (at least 131096, the longest record); a drain that brings
        more fills several, and its batch joins them.
        """
        mask, n, m, d, mx = self._event_args(channels, length, mode, duration, max_events)
        q = _int(queue_size, "queue_size", 1, 1 << 16)
        b = _int(buffer_bytes, "buffer_bytes", 131096, 0x7FFFFFFF)
        return EventStream(self, mask, n, m, d, mx, queue_size=q, buffer_bytes=b)

    # -- server-side status

    def status_blocks(self) -> Dict[str, StatusBlock]:
        """The server's status blocks: "server" (1504 bytes), "upp" (length-prefixed), "evcap" (48 bytes).

        Each has its raw bytes and, where the layout is known, its fields.
        """
        with held(self):
            server = ctypes.create_string_buffer(1504)
            if not self._call("the status request", "remote_get_status", server):
                raise HvxError("the status request failed")
            upp = ctypes.create_string_buffer(2316)
            length = int(self._call("the status block request", "hvx_get_upp_status", upp))
            if length < 0:
                raise HvxError("the status block request failed")
            ev = (ctypes.c_int * 12)()
            self._call("the event capture status request", "hvx_evcap_status", ev)
        sw = np.frombuffer(server.raw, "<u4")
        kept = min(max(length, 0), 2316)
        upp_raw = upp.raw[:kept]
        uw = np.frombuffer(upp_raw[: kept // 4 * 4], "<u4")
        upp_fields: Optional[Dict[str, Any]] = {"length_word": int(uw[0]) if len(uw) else length, "cut": length > 2316}
        inner = _server_status_fields(uw[1:]) if len(uw) > 1 else None
        if inner is not None and upp_fields is not None:
            upp_fields.update(inner)
        ev_raw = bytes(ev)
        return {
            "server": StatusBlock("server", server.raw, _server_status_fields(sw)),
            "upp": StatusBlock("upp", upp_raw, upp_fields),
            "evcap": StatusBlock("evcap", ev_raw, {k: int(ev[i]) for i, k in enumerate(_EVCAP_FIELDS)}),
        }
