"""Reference-leak check shared by the tests of every module function."""

import gc
import sys


def assert_no_leaks(call, *watched, rounds=200, warmup=20, windows=3):
    """Calls `call()` repeatedly; the watched objects' reference counts and
    the interpreter's allocated block count must not grow.

    A leak of one object per call adds at least `rounds` blocks in every
    window, while one-off growth (a cache filled by the interpreter, numpy
    or scipy) shows in one window only, so a single clean window suffices."""
    for _ in range(warmup):
        call()
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    growth = []
    for _ in range(windows):
        blocks = sys.getallocatedblocks()
        for _ in range(rounds):
            call()
        gc.collect()
        assert [sys.getrefcount(obj) for obj in watched] == refs
        growth.append(sys.getallocatedblocks() - blocks)
        if growth[-1] < rounds // 2:
            return
    raise AssertionError(f"allocated blocks grew by {growth} over windows of {rounds} calls")
