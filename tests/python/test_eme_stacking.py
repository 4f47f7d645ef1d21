import warnings

import numpy as np
import pytest

import quelvox_extras.extension as ext
from eme_reference import identity_through, random_smatrix, solve_chain
from refcheck import assert_no_leaks

NAN_WARNING = "NaN detected during EME S-matrix stacking."


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def port_record(flux, port):
    nf, nm = flux.shape
    return ext._eme_compute_normalization(nf, nm, port, flux)


def make_device(rng, modes, nf=3):
    """Square cells with the given mode counts (generic, with reflections)
    and rectangular interfaces between them."""
    cells = [random_smatrix(rng, nf, n, n, reflection=0.2) for n in modes]
    ifaces = [random_smatrix(rng, nf, modes[k], modes[k + 1]) for k in range(len(modes) - 1)]
    return cells, ifaces


def test_device_matches_the_scattering_equations(rng):
    modes = [3, 4, 2, 3]
    nf = 3
    cells, ifaces = make_device(rng, modes, nf)
    flux1 = rng.standard_normal((nf, modes[0])) + 1j * rng.standard_normal((nf, modes[0]))
    flux2 = rng.standard_normal((nf, modes[-1])) + 1j * rng.standard_normal((nf, modes[-1]))
    p1, p2 = port_record(flux1, 1), port_record(flux2, 2)
    chain = [p1] + [e for k, c in enumerate(cells) for e in ([c, ifaces[k]] if k < len(ifaces) else [c])] + [p2]
    want, u, v = solve_chain(chain)

    got = ext._eme_stack_full(cells, ifaces, flux1, flux2)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-11, atol=1e-11)

    final, coefficients = ext._eme_stack_full_with_coefficients(cells, ifaces, port1_flux=flux1, port2_flux=flux2)
    for g, w in zip(final, got):
        np.testing.assert_allclose(g, w, rtol=1e-13, atol=1e-13)
    assert type(coefficients) is list and len(coefficients) == len(cells)
    n1 = modes[0]
    for k, (a1, b1, a2, b2) in enumerate(coefficients):
        left, right = 2 * k, 2 * k + 1  # junctions before and after cell k in the chain
        assert a1.shape == b1.shape == (nf, modes[k], n1)
        assert a2.shape == b2.shape == (nf, modes[k], modes[-1])
        np.testing.assert_allclose(a1, u[left][:, :, :n1], rtol=1e-10, atol=1e-11)
        np.testing.assert_allclose(a2, u[left][:, :, n1:], rtol=1e-10, atol=1e-11)
        np.testing.assert_allclose(b1, v[right][:, :, :n1], rtol=1e-10, atol=1e-11)
        np.testing.assert_allclose(b2, v[right][:, :, n1:], rtol=1e-10, atol=1e-11)


def test_stack_full_accepts_non_square_cells(rng):
    cells = [random_smatrix(rng, 2, 2, 3), random_smatrix(rng, 2, 4, 1)]
    ifaces = [random_smatrix(rng, 2, 3, 4)]
    want, _, _ = solve_chain([cells[0], ifaces[0], cells[1]])
    for g, w in zip(ext._eme_stack_full(cells, ifaces, None, None), want):
        np.testing.assert_allclose(g, w, rtol=1e-11, atol=1e-11)


def test_single_cell_without_fluxes_is_the_cell_itself(rng):
    cell = random_smatrix(rng, 2, 3, 3)
    for g, w in zip(ext._eme_stack_full([cell], [], None, None), cell):
        np.testing.assert_array_equal(g, w)
    final, coefficients = ext._eme_stack_full_with_coefficients([cell], [], None, None)
    for g, w in zip(final, cell):
        np.testing.assert_array_equal(g, w)
    a1, b1, a2, b2 = coefficients[0]
    np.testing.assert_array_equal(a1, identity_through(2, 3)[1])  # port 1 enters the cell directly
    assert not b1.any() and not a2.any()  # nothing beyond the cell reflects


def test_uniform_cells_with_identity_interfaces():
    nf, n = 2, 3
    freqs = np.array([1.9e14, 2.0e14])
    neff = [np.array([[1.5 + 0.01j, 1.6, 1.7 + 0.02j]] * nf) + 0.1 * k for k in range(4)]
    lengths = [0.5, 1.2, 0.3, 2.0]
    cells = [ext._eme_compute_cell_smatrix(n_k, L, freqs) for n_k, L in zip(neff, lengths)]
    ifaces = [identity_through(nf, n) for _ in range(3)]
    final, coefficients = ext._eme_stack_full_with_coefficients(cells, ifaces, None, None)
    through = np.ones((nf, n), complex)
    for k, (a1, b1, _, _) in enumerate(coefficients):
        np.testing.assert_allclose(a1, through[:, :, None] * np.eye(n), rtol=1e-14)
        assert not b1.any()
        through = through * np.diagonal(cells[k][1], axis1=1, axis2=2)
    np.testing.assert_allclose(np.diagonal(final[2], axis1=1, axis2=2), through, rtol=1e-14)


def test_list_and_tuple_subclasses_are_accepted(rng):
    class Cells(list):
        pass

    class Entry(tuple):
        pass

    cell = random_smatrix(rng, 1, 2, 2)
    got = ext._eme_stack_full(Cells([Entry(cell)]), Cells(), None, None)
    np.testing.assert_array_equal(got[0], cell[0])


def _cells(nf=2, modes=(2, 2, 2)):
    rng = np.random.default_rng(1)
    return make_device(rng, list(modes), nf)


def _with(entries, index, block, value):
    entries = list(entries)
    entry = list(entries[index])
    entry[block] = value
    entries[index] = tuple(entry)
    return entries


CELLS, IFACES = _cells()
SHAPE3 = "Array '{}' has shape ({}, {}, {}); expected ({}, {}, {})."


@pytest.mark.parametrize("both", [False, True])
@pytest.mark.parametrize(
    "args, error, message",
    [
        ((tuple(CELLS), IFACES, None, None), TypeError, "cell_sms and iface_sms must be lists."),
        ((CELLS, tuple(IFACES), None, None), TypeError, "cell_sms and iface_sms must be lists."),
        ((CELLS[:1] + [list(CELLS[1])], IFACES, None, None), TypeError,
         "Each S-matrix entry must be a tuple of 4 numpy arrays."),
        ((CELLS, IFACES[:1] + [IFACES[1][:3]], None, None), TypeError,
         "Each S-matrix entry must be a tuple of 4 numpy arrays."),
        ((_with(CELLS, 0, 2, "x"), IFACES, None, None), TypeError, "Expected a complex128 numpy array."),
        # an interface entry is labelled like a cell entry
        ((CELLS, _with(IFACES, 1, 1, np.ones((2, 2, 3))), None, None), ValueError,
         SHAPE3.format("cell_sms[1].S12", 2, 2, 3, 2, 2, 2)),
        ((_with(CELLS, 2, 0, np.ones((2, 2, 1))), IFACES, None, None), ValueError,
         SHAPE3.format("cell_sms[2].S11", 2, 2, 1, 2, 2, 2)),
        # bad entries are reported before an empty list or a wrong count
        (([], _with(IFACES, 0, 3, np.ones((1, 1, 1))), None, None), ValueError,
         SHAPE3.format("cell_sms[0].S12", 2, 2, 2, 2, 2, 1)),
        (([], [], None, None), ValueError, "cell_sms must not be empty."),
        ((CELLS, IFACES + IFACES[:1], None, None), ValueError,
         "iface_sms must have exactly len(cell_sms)-1 entries."),
        ((CELLS, IFACES, np.ones((2, 3)), None), ValueError,
         "Array 'port1_flux' has shape (2, 3); expected (2, 2)."),
        ((CELLS, IFACES, None, np.ones((1, 2))), ValueError,
         "Array 'port2_flux' has shape (1, 2); expected (2, 2)."),
        ((CELLS, IFACES, np.ones((2, 2)), "flux"), TypeError, "Expected a complex128 numpy array."),
        ((CELLS, IFACES, np.ones(2), None), TypeError, "Expected a complex128 numpy array."),
    ],
)
def test_argument_errors(both, args, error, message):
    fn = ext._eme_stack_full_with_coefficients if both else ext._eme_stack_full
    with pytest.raises(error) as info:
        fn(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("both", [False, True])
@pytest.mark.parametrize(
    "cells, ifaces, message",
    [
        (_cells(modes=(2, 2))[0], [random_smatrix(np.random.default_rng(0), 3, 2, 2)],
         "Entry 'iface_sms[0]' has 3 frequencies; expected 2 as in cell_sms[0]."),
        ([_cells()[0][0], random_smatrix(np.random.default_rng(0), 1, 2, 2)], _cells(modes=(2, 2))[1],
         "Entry 'cell_sms[1]' has 1 frequencies; expected 2 as in cell_sms[0]."),
        (_cells(modes=(2, 3, 2))[0], [random_smatrix(np.random.default_rng(0), 2, 3, 3)] * 2,
         "Entry 'iface_sms[0]' has 3 modes at side 1; expected 2, the side-2 modes of cell_sms[0]."),
        (_cells(modes=(2, 3, 2))[0], _cells(modes=(2, 3, 2))[1][:1] + [random_smatrix(np.random.default_rng(0), 2, 3, 3)],
         "Entry 'iface_sms[1]' has 3 modes at side 2; expected 2, the side-1 modes of cell_sms[2]."),
    ],
)
def test_sizes_that_do_not_chain_are_rejected(both, cells, ifaces, message):
    fn = ext._eme_stack_full_with_coefficients if both else ext._eme_stack_full
    with pytest.raises(ValueError) as info:
        fn(cells, ifaces, None, None)
    assert str(info.value) == message


def test_coefficients_need_square_cells(rng):
    cells = [random_smatrix(rng, 2, 2, 3), random_smatrix(rng, 2, 4, 4)]
    ifaces = [random_smatrix(rng, 2, 3, 4)]
    with pytest.raises(ValueError) as info:
        ext._eme_stack_full_with_coefficients(cells, ifaces, None, None)
    assert str(info.value) == "Entry 'cell_sms[0]' has 2 modes at side 1 and 3 at side 2; expected equal counts."


@pytest.mark.parametrize("both", [False, True])
def test_nan_warns_exactly_once_and_returns_the_result(rng, both):
    fn = ext._eme_stack_full_with_coefficients if both else ext._eme_stack_full
    cells, ifaces = make_device(rng, [2, 2, 2])
    cells = _with(cells, 1, 0, np.full((3, 2, 2), np.nan))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(cells, ifaces, None, None)
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, NAN_WARNING)]
    assert caught[0].filename == __file__  # stack level 1: the caller's line
    final = result[0] if both else result
    assert np.isnan(final[0]).any()

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fn(*make_device(rng, [2, 2]), None, None)
        with pytest.raises(RuntimeWarning, match=NAN_WARNING):
            fn(cells, ifaces, None, None)


@pytest.mark.parametrize("both", [False, True])
def test_singular_junction_between_finite_cells_warns(both):
    # Cell 0 transmits only rightwards and reflects fully at side 2, cell 1
    # is a perfect mirror at side 1: the cavity between them is singular.
    fn = ext._eme_stack_full_with_coefficients if both else ext._eme_stack_full
    one, zero = np.ones((1, 1, 1), complex), np.zeros((1, 1, 1), complex)
    cells = [(0.5 * one, zero, one, one), (one, zero, zero, 0.25 * one)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(cells, [identity_through(1, 1)], None, None)
    assert [str(w.message) for w in caught] == [NAN_WARNING]
    final = result[0] if both else result
    assert np.isnan(final[0]).all()


def test_functions_release_every_reference(rng):
    cells, ifaces = make_device(rng, [2, 3, 2])
    flux = np.ones((3, 2), complex)
    arrays = [a for e in cells + ifaces for a in e]
    assert_no_leaks(lambda: ext._eme_stack_full(cells, ifaces, flux, flux), *arrays, flux)
    assert_no_leaks(lambda: ext._eme_stack_full_with_coefficients(cells, ifaces, flux, None), *arrays, flux)
    bad = _with(ifaces, 1, 2, np.ones((3, 3, 3)))
    nan_cells = _with(cells, 0, 0, np.full((3, 2, 2), np.nan))

    def failing():
        with pytest.raises(ValueError):
            ext._eme_stack_full(cells, bad, flux, None)
        with pytest.raises(ValueError):
            ext._eme_stack_full_with_coefficients(cells, ifaces, flux, np.ones((3, 5)))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning):
                ext._eme_stack_full_with_coefficients(nan_cells, ifaces, None, None)

    assert_no_leaks(failing, *arrays, flux)


def test_docstrings_open_with_signature_and_description():
    assert ext._eme_stack_full.__doc__.splitlines()[:3] == [
        "_eme_stack_full(cell_sms, iface_sms, port1_flux, port2_flux)", "---",
        "Interleave cell and interface S-matrices, apply port normalization,"]
    assert ext._eme_stack_full_with_coefficients.__doc__.splitlines()[:3] == [
        "_eme_stack_full_with_coefficients(cell_sms, iface_sms, port1_flux, port2_flux)", "---",
        "Same inputs as _eme_stack_full. Returns"]
