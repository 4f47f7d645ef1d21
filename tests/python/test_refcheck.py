import sys

import pytest

from refcheck import assert_no_leaks

# Without pymalloc (PYTHONMALLOC=malloc, as in the sanitizer run) the
# interpreter counts no blocks, and only the reference counts are checked.
counts_blocks = sys.getallocatedblocks() > 0


def test_leak_check_catches_a_steady_leak_and_a_stolen_reference():
    kept = []
    if counts_blocks:
        with pytest.raises(AssertionError, match="allocated blocks grew"):
            assert_no_leaks(lambda: kept.append(object()))
    watched = object()
    with pytest.raises(AssertionError):
        assert_no_leaks(lambda: kept.append(watched), watched)


def test_leak_check_tolerates_one_off_growth():
    cache = {}
    calls = [0]

    def fill_once():
        calls[0] += 1
        if calls[0] == 30:  # inside the first measured window
            cache.update((i, object()) for i in range(1000))

    assert_no_leaks(fill_once)
