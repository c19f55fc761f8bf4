"""Bad arguments raise ValueError before anything is sent to the board."""

from __future__ import annotations

import socket
import threading

import numpy as np
import pytest

import hvx

# REG_ADC_CONFIG of a board with 2 chips (16 channels), 100 MHz, 16 bits.
ADC_CONFIG = (2 << 24) | (2 << 27) | (1 << 8)


class ScriptedPeer:
    """A board server that answers every 16-byte register read with 4 bytes and keeps every byte it got."""

    def __init__(self) -> None:
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = bytearray()
        self.replies = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        conn, _ = self.listener.accept()
        with conn:
            pending = bytearray()
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                self.received += data
                pending += data
                while len(pending) >= 16:
                    del pending[:16]
                    word = ADC_CONFIG if self.replies == 0 else 0x00050101
                    conn.sendall(word.to_bytes(4, "little"))
                    self.replies += 1

    def close(self) -> None:
        self.listener.close()


BAD_CALLS = [
    ("capture channel 0", lambda b: b.capture(channels=[0])),
    ("capture channel beyond the board", lambda b: b.capture(channels=[17])),
    ("capture channel twice", lambda b: b.capture(channels=[1, 1])),
    ("capture no channel", lambda b: b.capture(channels=[])),
    ("capture channel not a number", lambda b: b.capture(channels=["1"])),
    ("capture length 0", lambda b: b.capture(length=0)),
    ("capture count 0", lambda b: b.capture(count=0)),
    ("capture mode 2", lambda b: b.capture(mode=2)),
    ("capture negative timeout", lambda b: b.capture(timeout=-1)),
    ("capture beyond the memory", lambda b: b.capture(channels=[1, 2, 3, 4], length=1 << 20, count=200)),
    ("capture out of another shape", lambda b: b.capture(channels=[1, 2], length=64, count=3,
                                                         out=np.empty((3, 2, 65), np.uint16))),
    ("capture out of another type", lambda b: b.capture(channels=[1], length=64, count=3,
                                                        out=np.empty((3, 1, 64), np.int16))),
    ("capture out laid out by frame", lambda b: b.capture(channels=[1, 2], length=64, count=3,
                                                          out=np.empty((3, 2, 64), np.uint16))),
    ("events length 0", lambda b: b.events(length=0)),
    ("events length above 65535", lambda b: b.events(length=70000)),
    ("events mode 3", lambda b: b.events(mode=3)),
    ("events duration beyond mode 4's end", lambda b: b.events(length=5, mode=4, duration=10)),
    ("events max_events beyond mode 5's end", lambda b: b.events(length=5, mode=5, max_events=10)),
    ("stream queue_size 0", lambda b: b.stream_events(queue_size=0)),
    ("stream buffer below one record", lambda b: b.stream_events(buffer_bytes=1000)),
    ("register read index -1", lambda b: b.reg[-1]),
    ("register read index too large", lambda b: b.reg[0x8000000]),
    ("register write index too large", lambda b: b.reg.__setitem__(0x100000, 1)),
    ("register write negative value", lambda b: b.reg.__setitem__(1, -1)),
    ("memory read negative address", lambda b: b.read_memory(-1, 4)),
    ("memory read past the window", lambda b: b.read_memory(0x1FFFFFFF, 2)),
    ("memory read partial values", lambda b: b.read_memory(0, 3, dtype=np.uint16)),
    ("table read without items", lambda b: b.read_table([])),
    ("table read past the window", lambda b: b.read_table([(0, 4), (0x1FFFFFF0, 32)])),
    ("trigger channel 0", lambda b: b.trigger(0)),
    ("trigger channel beyond the board", lambda b: b.trigger(17)),
    ("trigger level above full scale", lambda b: b.trigger(1).set(type="UPPER", level=70000)),
    ("trigger volts beyond 0.5", lambda b: b.trigger(1).set(type="UPPER", volts=0.7)),
    ("trigger level and volts", lambda b: b.trigger(1).set(level=5, volts=0.1)),
    ("trigger unknown type", lambda b: setattr(b.trigger(1), "type", "SIDEWAYS")),
    ("trigger type number 9", lambda b: setattr(b.trigger(1), "type", 9)),
    ("window pre too long", lambda b: b.window(pre=70000)),
    ("window post too long", lambda b: b.window(post=20000)),
    ("external input 5", lambda b: b.external(5)),
    ("external unknown mode", lambda b: setattr(b.external(1), "mode", "SIDEWAYS")),
    ("sampling rate not whole MHz", lambda b: setattr(b, "sampling_rate", 12.5)),
    ("MCA negative bins", lambda b: b.mca.start(bins=-1)),
    ("ADC value channel 0", lambda b: b.adc_value(0)),
]


def test_bad_arguments_raise_value_error_with_nothing_sent() -> None:
    peer = ScriptedPeer()
    try:
        with hvx.open(f"127.0.0.1:{peer.port}", timeout=2.0) as board:
            assert board.channel_count == 16
            opened = len(peer.received)
            assert opened == 16  # hvx_open's one register read
            passed = []
            for name, call in BAD_CALLS:
                try:
                    call(board)
                except ValueError:
                    continue
                passed.append(name)
            assert passed == [], f"no ValueError for: {passed}"
            # One good request after them: the bytes come in order, so if it is
            # the only thing after the open, nothing else was sent.
            assert board.reg[1] == 0x00050101
            assert len(peer.received) == opened + 16
    finally:
        peer.close()


@pytest.mark.parametrize("target, timeout", [("", 1.0), (None, 1.0), ("a\0b", 1.0), ("127.0.0.1:1", -1), ("x", "1")])
def test_bad_open_arguments(target, timeout) -> None:
    with pytest.raises(ValueError):
        hvx.open(target, timeout=timeout)
