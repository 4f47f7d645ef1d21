"""Reference-leak check shared by the tests of every module function."""

import gc
import sys


def assert_no_leaks(call, *watched, rounds=200, warmup=20):
    """Calls `call()` repeatedly; the watched objects' reference counts and
    the interpreter's allocated block count must not grow."""
    for _ in range(warmup):
        call()
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        call()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == refs
    # A leak of one object per call would add at least `rounds` blocks.
    assert sys.getallocatedblocks() - blocks < rounds // 2
