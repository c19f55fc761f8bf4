"""Threads calling at once: the lock keeps every exchange whole."""

from __future__ import annotations

import threading

import numpy as np

from conftest import pattern


def test_two_threads_at_once_stay_correct(board) -> None:
    board.test_mode = True
    errors = []
    done = threading.Event()

    def captures() -> None:
        try:
            for _ in range(15):
                run = board.capture(channels=[2, 3], length=200, count=4)
                for f in range(4):
                    for k, ch in enumerate((2, 3)):
                        np.testing.assert_array_equal(run.data[f, k], pattern(ch, f, np.arange(200), 16))
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)
        finally:
            done.set()

    def registers() -> None:
        try:
            n = 0
            while not done.is_set() or n < 200:
                assert board.reg[1] == 0x00050101
                assert board.trigger(5).type == "OFF"
                assert board.read_memory(0, 64, np.uint32).shape == (16,)
                n += 1
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=captures), threading.Thread(target=registers), threading.Thread(target=registers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert board.connected
