"""The C interface as ctypes declarations: every export with its exact types, and the records.

This layer adds nothing to the library: no lock, no checks. `load()` finds and
loads the library once and declares every function on it.
"""

from __future__ import annotations

import ctypes
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_double,
    c_int,
    c_int32,
    c_int64,
    c_longlong,
    c_uint,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_ulonglong,
    c_ushort,
    c_ubyte,
    c_void_p,
)
import threading
from typing import Any, Dict, Optional, Tuple

from ._find import find_library

# Interface types.
IF_NONE, IF_LOCAL, IF_REMOTE = 0, 1, 2

# Last error codes.
ERR_REG_RANGE, ERR_MEM_RANGE, ERR_BAD_ARG = 0, 1, 4

# Board registers (word indices).
REG_FPGA_VERSION = 1
REG_SPI_DATA = 2
REG_SPI_CTRL = 3
REG_CAL_STATUS = 4
REG_TIME48 = 6
REG_ADC_CONFIG = 8
REG_CH_SELECT = 9
REG_ADC_VALUE = 10
REG_SPI_CS = 11
REG_TRIG = 14
REG_EXTTRIG = 15
REG_CAP_LENGTH = 16
REG_CH_MASK = 17
REG_CAP_ADDR = 18
REG_CAP_COUNT = 19
REG_CAP_CTRL = 20
REG_EV_TOTAL = 21
REG_TRIG_WINDOW = 22
REG_EVCOUNT = 23
REG_RING_END = 24
REG_PEDESTAL = 32
REG_RATE = 33
REG_PULSEHEIGHT = 34
REG_XADC_TEMP = 40
REG_XADC_VCCINT = 41
REG_XADC_VCCAUX = 42
REG_XADC_VCCDDRO = 43
REG_GPS_SET = 44
REG_GPS_MAXCOUNT = 46
REG_GPS_TIME = 47
REG_GPS_10NS = 48

# Run status values, and their names.
RUN_OK, RUN_ABORTED, RUN_ERROR, RUN_BUSY, RUN_TIMEOUT, RUN_CORRUPTED = range(6)
RUN_STATUS_NAMES: Tuple[str, ...] = (
    "RUN_OK",
    "RUN_ABORTED",
    "RUN_ERROR",
    "RUN_BUSY",
    "RUN_TIMEOUT",
    "RUN_CORRUPTED",
)

# Per-channel trigger types, by number.
TRIG_TYPES: Tuple[str, ...] = ("OFF", "UPPER", "LOWER", "CROSS", "DISCRI", "RISE", "FALL", "LINKAGE", "USER")
# External trigger input modes, by number.
EXTTRIG_MODES: Tuple[str, ...] = ("OFF", "RISE", "FALL", "HIGH")

# The capture memory window and where a waveform run's frames start in it.
WINDOW_BYTES = 0x20000000
DATA_START = 1152
BLOCK_BYTES = 256
BLOCK_SAMPLES = 128


def status_name(code: int) -> str:
    """The name of a run status code (`RUN_OK` ...), or `RUN_UNKNOWN`."""
    return RUN_STATUS_NAMES[code] if 0 <= code < len(RUN_STATUS_NAMES) else "RUN_UNKNOWN"


class adc_settings(Structure):
    """`adc_settings_t`: the ADC settings decoded from REG_ADC_CONFIG."""

    _fields_ = [
        ("adcnum", c_int),
        ("clock_mhz", c_int),
        ("divider", c_int),
        ("bit12_low", c_int),
        ("testmode", c_int),
        ("upper_bits", c_int),
        ("sampling_mhz", c_double),
        ("resolution", c_int),
        ("chip_type", c_int * 8),
        ("chip_mhz", c_int * 8),
        ("reserved", c_int),
        ("clock0_mhz", c_int),
    ]


class mem_table_item(Structure):
    """One block of a table read: byte address in the window and byte count."""

    _fields_ = [("addr", c_uint32), ("size", c_int32)]


class capture_info(Structure):
    """The run record of a waveform or event capture run."""

    _fields_ = [
        ("status", c_int32),
        ("mask", c_uint32),
        ("chnum", c_int32),
        ("length", c_int32),
        ("evnum", c_int32),
        ("count", c_int32),
        ("mode", c_int32),
        ("start_time", c_int64),
        ("end_time", c_int64),
        ("sampling_mhz", c_double),
        ("clock_mhz", c_int32),
        ("divider", c_int32),
        ("bits", c_int32),
        ("gps_time", c_int32),
        ("gps_10ns", c_int32),
        ("gps_maxcount", c_int32),
        ("time48", c_uint64),
        ("spare", c_int32 * 3),
        ("ev_pos", c_int32),
        ("ev_index", c_int32),
        ("spare2", c_int32),
        ("mem_base", c_uint32),
    ]


class capture_event(Structure):
    """Event descriptor filled by `hvx_evcap_get_next`."""

    _fields_ = [
        ("index", c_int32),
        ("tag", c_uint16),
        ("channel", c_uint8),
        ("samples", c_uint16),
        ("timestamp", c_uint64),
        ("word5", c_uint16),
        ("word6", c_uint16),
        ("word8", c_uint16),
        ("word9", c_uint16),
        ("position", c_int32),
    ]


# Callback types.
hvx_callback = CFUNCTYPE(None)
hvx_event_callback = CFUNCTYPE(None, c_void_p, c_int, c_void_p)
hvx_output_callback = CFUNCTYPE(None, POINTER(c_char), c_int, c_void_p)
hvx_event_batch_callback = CFUNCTYPE(c_void_p, c_void_p, c_int, c_int, c_int, POINTER(c_int), c_void_p)

_P = POINTER
# name: (restype, argtypes)
SIGNATURES: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    # last error
    "hvx_set_error": (None, (c_int,)),
    "hvx_get_error": (c_int, ()),
    "hvx_error_tostr": (c_char_p, (c_int,)),
    # open, close, identity, callbacks
    "hvx_open": (c_int, (c_int, c_char_p)),
    "hvx_close": (None, ()),
    "hvx_get_interface_type": (c_int, ()),
    "hvx_driver_version": (c_uint, ()),
    "hvx_firmware_version": (c_uint, ()),
    "hvx_firmware_date": (c_uint, ()),
    "hvx_fpga_version": (c_uint, ()),
    "hvx_remote_version": (c_uint, ()),
    "hvx_disconnected_from_target": (None, (hvx_callback,)),
    "hvx_regist_process_thread": (None, (hvx_callback,)),
    "disable_ctrlc": (None, ()),
    "is_crtlc_pushed": (c_int, ()),
    "hvx_interrupt": (None, ()),
    "hvx_set_timeout": (None, (c_int,)),
    "hvx_set_busy_poll": (None, (c_int,)),
    "hvx_set_nodelay": (None, (c_int,)),
    "hvx_connection_ok": (c_int, ()),
    "hvx_set_output": (None, (hvx_output_callback, c_void_p)),
    # register and memory access
    "hvx_reg_read": (c_uint, (c_int,)),
    "hvx_reg_write": (c_int, (c_int, c_uint)),
    "hvx_mem_read": (c_int, (c_uint, c_uint, c_void_p)),
    "hvx_mem_write": (c_int, (c_uint, c_uint, c_void_p)),
    "hvx_mem_read_table": (c_int, (c_void_p, _P(mem_table_item), c_int)),
    "hvx_mem_vaddr": (c_void_p, (c_int,)),
    "hvx_mem_info": (None, (c_void_p, c_void_p)),
    # ADC settings, rate, test mode
    "hvx_adc_getfreq": (c_int, ()),
    "hvx_adc_maxch": (c_int, ()),
    "hvx_adc_is_testmode": (c_int, ()),
    "hvx_adc_testmode": (c_int, (c_int, c_int)),
    "hvx_adc_freq": (c_int, (c_int,)),
    "hvx_adc_reset": (c_int, ()),
    "hvx_point2us": (c_double, (c_int,)),
    "hvx_us2point": (c_int, (c_double,)),
    # ADC chips
    "hvx_adc_regrd": (c_ushort, (c_ushort,)),
    "hvx_adc_regwr": (None, (c_ushort, c_ubyte)),
    "hvx_adc_enumerate": (None, (_P(c_int), _P(c_char))),
    "hvx_adc_getinfo": (None, (_P(c_int),)),
    "hvx_adc_regdump": (None, ()),
    "hvx_adc_calstat": (None, ()),
    "hvx_adc_val": (c_int, (c_int,)),
    # timers, GPS, board time, sensors
    "hvx_hirestimer_get_current": (c_longlong, ()),
    "hvx_hirestimer_diff_ms": (c_longlong, (c_longlong, c_longlong)),
    "hvx_hirestimer_diff_us": (c_longlong, (c_longlong, c_longlong)),
    "hvx_gps_time": (c_int, (_P(c_int), _P(c_int), _P(c_int))),
    "hvx_gps_settime": (c_int, (c_longlong,)),
    "hvx_time48": (c_ulonglong, ()),
    "hvx_xadc_tempe": (c_double, ()),
    "hvx_xadc_vccint": (c_double, ()),
    "hvx_xadc_vccaux": (c_double, ()),
    "hvx_xadc_vccddro": (c_double, ()),
    # per-channel trigger
    "hvx_trig_set": (c_int, (c_int, c_int, c_int)),
    "hvx_trig_set_voltage": (c_int, (c_int, c_int, c_double)),
    "hvx_trig_gettype": (c_int, (c_int,)),
    "hvx_trig_getadcval": (c_int, (c_int,)),
    "hvx_trig_getvoltage": (c_double, (c_int,)),
    "hvx_trig_set_gcap": (c_int, (c_int, c_int)),
    "hvx_trig_get_gcap": (c_int, (c_int,)),
    "hvx_trig_pedestal": (c_int, (c_int,)),
    "hvx_trig_rate": (c_int, (c_int,)),
    "hvx_trig_pulseheight": (c_int, (c_int,)),
    "hvx_trig_tostr": (c_char_p, (c_int,)),
    # external trigger, OR trigger, window
    "hvx_exttrig_set": (c_int, (c_int, c_int)),
    "hvx_exttrig_get": (c_int, (c_int,)),
    "hvx_exttrig_tostr": (c_char_p, (c_int,)),
    "hvx_trig_ortrig": (c_int, (c_int,)),
    "hvx_trig_is_ortrig": (c_int, ()),
    "hvx_pretrig_set": (c_int, (c_int,)),
    "hvx_pretrig_get": (c_int, ()),
    "hvx_pretrig_max": (c_int, ()),
    "hvx_posttrig_set": (c_int, (c_int,)),
    "hvx_posttrig_get": (c_int, ()),
    "hvx_posttrig_fixed": (c_int, (c_int,)),
    "hvx_posttrig_is_fixed": (c_int, ()),
    # waveform capture and read-out
    "hvx_capture_execute": (capture_info, (c_uint, c_int, c_int, c_int)),
    "hvx_capture_abort": (c_int, ()),
    "hvx_capture_status": (c_int, ()),
    "hvx_capture_timeout": (c_int, (c_int,)),
    "hvx_capture_get_timeout": (c_int, ()),
    "hvx_capture_datacopy": (None, (_P(capture_info), c_int, c_void_p)),
    "hvx_capture_readout": (c_int, (_P(capture_info), _P(c_void_p), c_int)),
    # event capture
    "hvx_evcap_execute": (capture_info, (c_uint, c_int, c_int, hvx_event_callback, c_void_p)),
    "hvx_evcap_get_next": (c_int, (_P(capture_info), _P(capture_event), c_void_p)),
    # server-side acquisition and status
    "hvx_evcap_start": (c_int, (c_int, c_int, c_int)),
    "hvx_evcap_status": (c_int, (_P(c_int),)),
    "hvx_evcap_getdata": (c_int, ()),
    "hvx_get_mcadata": (c_int, (c_void_p, c_int)),
    "hvx_get_mcaheader": (c_int, (c_void_p,)),
    "hvx_get_upp_status": (c_int, (c_void_p,)),
    "hvx_mca_start": (c_int, (c_int, c_int, c_int)),
    "hvx_mca_stop": (c_int, ()),
    "hvx_mca_clear": (c_int, ()),
    "hvx_remote_clkphase": (c_int, (c_int,)),
    "remote_get_status": (c_int, (c_void_p,)),
    # diagnostics
    "hvx_mem_dump": (None, (c_uint, c_int)),
    "hvx_mem_test": (c_int, ()),
}

# Exports that a library may lack (newer than the package's oldest library):
# the package falls back to other means without them.
OPTIONAL_SIGNATURES: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    "hvx_evcap_execute_batched": (
        capture_info,
        (c_uint, c_int, c_int, c_void_p, c_int, hvx_event_batch_callback, c_void_p),
    ),
}


class Library:
    """The loaded library with every export declared; `settings` is the exported `adc_settings`."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in SIGNATURES.items():
            fn = getattr(self.dll, name)
            fn.restype = restype
            fn.argtypes = list(argtypes)
            setattr(self, name, fn)
        for name, (restype, argtypes) in OPTIONAL_SIGNATURES.items():
            fn = getattr(self.dll, name, None)
            if fn is not None:
                fn.restype = restype
                fn.argtypes = list(argtypes)
            setattr(self, name, fn)
        self.settings = adc_settings.in_dll(self.dll, "adc_settings")

    def __getattr__(self, name: str) -> Any:  # for type checkers: every export is an attribute
        raise AttributeError(name)


_lib: Optional[Library] = None
_load_lock = threading.Lock()


def load() -> Library:
    """The library, found (see `hvx._find.find_library`) and declared on first use."""
    global _lib
    with _load_lock:
        if _lib is None:
            _lib = Library(find_library())
        return _lib


__all__ = [
    "Library",
    "load",
    "adc_settings",
    "mem_table_item",
    "capture_info",
    "capture_event",
    "hvx_callback",
    "hvx_event_callback",
    "hvx_output_callback",
    "hvx_event_batch_callback",
    "status_name",
]
