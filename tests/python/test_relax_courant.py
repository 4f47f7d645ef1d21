import math

import numpy as np
import pytest

import quelvox_extras.extension as ext
from refcheck import assert_no_leaks

UNIT = [0.0, 1.0, 2.0, 3.0]
FINE = list(np.arange(11) * 0.01)


def test_docstring():
    lines = ext._relax_courant.__doc__.splitlines()
    assert lines[:4] == [
        "_relax_courant(coord_boundaries_x, coord_boundaries_y, coord_boundaries_z, simple_bc)",
        "---",
        "",
        "Compute the relaxed-Courant time-step scaling factor.",
    ]
    assert lines[4:] == [
        "",
        "Parameters",
        "----------",
        "coord_boundaries_x, coord_boundaries_y, coord_boundaries_z : list of float",
        "    All cell boundaries of each axis (length N+1).",
        "simple_bc : sequence of 3 bool",
        "    Per-axis flag marking simple boundary conditions.",
        "",
        "Returns",
        "-------",
        "float",
        "    Factor by which the time step can be increased.",
    ]


@pytest.mark.parametrize(
    "x, yz, flags, expected",
    [
        (UNIT, UNIT, (True, True, True), 1.0),
        (FINE, UNIT, (False, False, False), 1.0),
        (FINE, UNIT, (True, True, True), math.sqrt((1e4 + 2) / 2)),
        (FINE, UNIT, (False, True, True), 1.0),
        ([0, 1, 2, 3, 3.125, 4.125, 5.125, 6.125], [0, 1, 2], (1, 1, 1), math.sqrt(22)),
        # One cell per axis is enough.
        ([0.0, 0.01], [0, 1], (True, True, True), math.sqrt((1e4 + 2) / 2)),
    ],
)
def test_quoted_factors(x, yz, flags, expected):
    factor = ext._relax_courant(x, yz, yz, flags)
    assert type(factor) is float
    assert factor == pytest.approx(expected, rel=1e-10)


def test_keywords_arrays_and_tuples_are_accepted():
    x = np.array([0, 1, 2, 3, 3.125, 4.125, 5.125, 6.125])
    got = ext._relax_courant(coord_boundaries_z=(0, 1, 2), coord_boundaries_y=[0, 1, 2],
                             coord_boundaries_x=x, simple_bc=np.array([True, True, True]))
    assert got == pytest.approx(math.sqrt(22), rel=1e-12)


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((5, UNIT, UNIT, (1, 1, 1)), TypeError, "coord_boundaries_x must be a sequence"),
        ((UNIT, None, UNIT, (1, 1, 1)), TypeError, "coord_boundaries_y must be a sequence"),
        ((UNIT, UNIT, [0, "a"], (1, 1, 1)), TypeError, None),
        ((UNIT, UNIT, [0.0], (1, 1, 1)), ValueError, "coord_boundaries_z must contain at least 2 boundaries."),
        # The x axis is checked before anything of the others.
        (([1.0], 5, None, None), ValueError, "coord_boundaries_x must contain at least 2 boundaries."),
        ((UNIT, UNIT, UNIT, 1), TypeError, "simple_bc must be a sequence"),
        ((UNIT, UNIT, UNIT, (1, 1)), ValueError, "simple_bc must have exactly 3 elements."),
        ((UNIT, UNIT, UNIT, (1, Falsy(), 1)), ZeroDivisionError, "no truth"),
        ((UNIT, UNIT, UNIT), TypeError, None),
    ],
)
def test_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        ext._relax_courant(*args)
    if message is not None:
        assert str(info.value) == message


def test_releases_every_reference():
    x = [0, 1, 2, 3, 3.125, 4.125, 5.125, 6.125]
    flags = [True, True, True]
    assert_no_leaks(lambda: ext._relax_courant(x, UNIT, UNIT, flags), x, flags)

    def failing():
        with pytest.raises(ValueError):
            ext._relax_courant(x, UNIT, UNIT, flags[:2])

    assert_no_leaks(failing, x, flags)
