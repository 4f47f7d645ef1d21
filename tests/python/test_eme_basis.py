import numpy as np
import pytest

import quelvox_extras.extension as ext
from eme_reference import random_smatrix
from refcheck import assert_no_leaks

NAN = np.nan


@pytest.mark.parametrize(
    "n, tolerance, keep",
    [
        ([[1 + 0.1j, 1 - 0.2j, 1 + 0j], [1 + 0j, 1 + 0j, NAN]], 0.1, [True, False, False]),
        ([[1 - 0.1j]], 0.1, [True]),  # exactly -tolerance is kept
        ([[1 - 5j, complex(1, NAN)]], -1.0, [True, False]),  # negative tolerance: NaN test only
        ([[1 - 5j]], NAN, [True]),
        ([[1 - 0.01j]], 0.0, [False]),
    ],
)
def test_filter_modes(n, tolerance, keep):
    got = ext._eme_filter_modes(np.array(n), tolerance)
    assert got.dtype == np.bool_ and got.tolist() == keep


NEFF = np.array([[1 + 0j, 1 - 0.5j, complex(1, NAN), 1 + 0.2j, 1 + 0j]])


@pytest.mark.parametrize(
    "args, kwargs, keep",
    [
        ((5, 3, None, 0.0), {}, [True, True, True, False, False]),
        ((5, -1, None, 0.0), {}, [True] * 5),
        ((5, None, None, 0.0), {}, [True] * 5),
        ((5, 0, None, 0.0), {}, [False] * 5),
        ((3, None, None, 0.0), {"filter_mask": [1, 0, 2]}, [True, False, True]),
        ((3, None, None, 0.0), {"filter_mask": np.array([True, True, False, False, True, True, True])},
         [True, True, False]),
        # NaN parts never drop a mode here; a tolerance of -t drops every mode with Im below t
        ((5, None, NEFF, 0.1), {}, [True, False, True, True, True]),
        ((5, None, NEFF, -0.1), {}, [False, False, True, True, False]),
        ((5, 4, NEFF, 0.1), {"filter_mask": [1, 1, 0, 1, 1]}, [True, False, False, True, False]),
        ((0, 3, None, 0.0), {}, []),
    ],
)
def test_compute_filter_mask(args, kwargs, keep):
    got = ext._eme_compute_filter_mask(*args, **kwargs)
    assert got.dtype == np.bool_ and got.tolist() == keep


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((-1, None, None, 0.0), ValueError, "'n_modes' must be non-negative."),
        ((3, 2.5, None, 0.0), TypeError, None),
        ((3, 2**80, None, 0.0), OverflowError, None),
        ((3, None, np.ones((2, 4)), 0.0), ValueError, "'neff' has 4 mode columns; expected 3."),
        ((3, None, np.ones(3), 0.0), TypeError, "Expected a complex128 numpy array."),
        ((3, None, None, 0.0, {"a": 1}), TypeError, "'filter_mask' must be a 1D bool array."),
        ((3, None, None, 0.0, [1, 1]), ValueError, "'filter_mask' has length 2; expected at least 3."),
    ],
)
def test_compute_filter_mask_errors(args, error, message):
    with pytest.raises(error) as info:
        ext._eme_compute_filter_mask(*args)
    if message is not None:
        assert str(info.value) == message


def swept(rng, nf, nsw, nm1, nm2):
    blocks = [random_smatrix(rng, nf, nm1, nm2) for _ in range(nsw)]
    return tuple(np.ascontiguousarray(np.stack([b[k] for b in blocks], axis=1)) for k in range(4))


@pytest.fixture
def rng():
    return np.random.default_rng(5)


def test_without_bases_the_blocks_are_copied(rng):
    S = list(swept(rng, 2, 3, 2, 3))
    S[1][0, 1, 0, 0] = NAN
    got = ext._eme_smatrix_in_basis(*S, None, None)
    for g, s in zip(got, S):
        assert g is not s
        np.testing.assert_array_equal(g, s)


def test_complex_bases_use_the_plain_transpose(rng):
    S = swept(rng, 2, 2, 4, 3)
    O1 = rng.standard_normal((2, 2, 4)) + 1j * rng.standard_normal((2, 2, 4))
    O2 = rng.standard_normal((2, 5, 3)) + 1j * rng.standard_normal((2, 5, 3))
    t = lambda O: O.transpose(0, 2, 1)[:, None]  # noqa: E731
    o = lambda O: O[:, None]  # noqa: E731
    want = (o(O1) @ S[0] @ t(O1), o(O1) @ S[1] @ t(O2), o(O2) @ S[2] @ t(O1), o(O2) @ S[3] @ t(O2))
    got = ext._eme_smatrix_in_basis(*S, O1, O2)
    assert [g.shape for g in got] == [(2, 2, 2, 2), (2, 2, 2, 5), (2, 2, 5, 2), (2, 2, 5, 5)]
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12)
    only1 = ext._eme_smatrix_in_basis(*S, O1, None)
    np.testing.assert_allclose(only1[1], o(O1) @ S[1], rtol=1e-12)
    np.testing.assert_allclose(only1[2], S[2] @ t(O1), rtol=1e-12)
    np.testing.assert_array_equal(only1[3], S[3])
    only2 = ext._eme_smatrix_in_basis(*S, None, O2)
    np.testing.assert_array_equal(only2[0], S[0])
    np.testing.assert_allclose(only2[1], S[1] @ t(O2), rtol=1e-12)
    np.testing.assert_allclose(only2[2], o(O2) @ S[2], rtol=1e-12)


def test_nan_reflection_drops_the_port_mode_for_its_sweep_index(rng):
    S = [s.copy() for s in swept(rng, 3, 2, 3, 2)]
    S[0][1, 0, 0, 0] = NAN  # frequency 1, sweep 0, port-1 mode 0
    eye = np.broadcast_to(np.eye(3), (3, 3, 3)).astype(complex)
    s11, s12, s21, s22 = ext._eme_smatrix_in_basis(*S, eye, None)
    assert not s11[:, 0, 0, :].any() and not s11[:, 0, :, 0].any()
    assert not s12[:, 0, 0, :].any() and not s21[:, 0, :, 0].any()
    np.testing.assert_allclose(s11[:, 0, 1:, 1:], S[0][:, 0, 1:, 1:], rtol=1e-15)
    np.testing.assert_allclose(s11[:, 1], S[0][:, 1], rtol=1e-15)  # the other sweep index keeps mode 0
    np.testing.assert_array_equal(s22, S[3])


def test_change_of_basis_at_a_junction_leaves_the_cascade_unchanged(rng):
    a, b = random_smatrix(rng, 2, 3, 4), random_smatrix(rng, 2, 4, 2)
    P = rng.standard_normal((2, 4, 4)) + 1j * rng.standard_normal((2, 4, 4)) + 3 * np.eye(4)
    Q = np.linalg.inv(P).transpose(0, 2, 1)  # amplitudes at the junction stay consistent
    a_new = ext._eme_smatrix_in_basis(*[x[:, None] for x in a], None, P)
    b_new = ext._eme_smatrix_in_basis(*[x[:, None] for x in b], Q, None)
    want = ext._eme_stack_smatrices(*a, *b)
    got = ext._eme_stack_smatrices(*[x[:, 0] for x in a_new], *[x[:, 0] for x in b_new])
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-10, atol=1e-12)


S4 = tuple(np.ones(s, complex) for s in [(2, 3, 2, 2), (2, 3, 2, 1), (2, 3, 1, 2), (2, 3, 1, 1)])


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((S4[0][..., :1],) + S4[1:] + (None, None), ValueError,
         "Array 'S11' has shape (2, 3, 2, 1); expected (2, 3, 2, 2)."),
        (S4[:2] + (np.ones((2, 3, 2, 2)), S4[3], None, None), ValueError,
         "Array 'S21' has shape (2, 3, 2, 2); expected (2, 3, 1, 2)."),
        (S4 + (np.ones((2, 5, 3)), None), ValueError,
         "Array 'O1' has shape (2, 5, 3); expected (2, nm1_new, 2)."),
        (S4 + (None, np.ones((1, 5, 1))), ValueError,
         "Array 'O2' has shape (1, 5, 1); expected (2, nm2_new, 1)."),
        (S4 + (np.ones((2, 2)), None), TypeError, "Expected a complex128 numpy array."),
        ((S4[0][0],) + S4[1:] + (None, None), TypeError, "Expected a complex128 numpy array."),
    ],
)
def test_smatrix_in_basis_errors(args, error, message):
    with pytest.raises(error) as info:
        ext._eme_smatrix_in_basis(*args)
    assert str(info.value) == message


def test_functions_release_every_reference(rng):
    S = swept(rng, 2, 2, 3, 2)
    O1 = np.ones((2, 2, 3), complex)
    n = np.ones((2, 3), complex)
    mask = np.array([1, 0, 1])
    assert_no_leaks(lambda: ext._eme_smatrix_in_basis(*S, O1, None), *S, O1)
    assert_no_leaks(lambda: ext._eme_filter_modes(n, 0.1), n)
    assert_no_leaks(lambda: ext._eme_compute_filter_mask(3, 2, n, 0.1, mask), n, mask)

    def failing():
        with pytest.raises(ValueError):
            ext._eme_smatrix_in_basis(*S, None, O1)
        with pytest.raises(ValueError):
            ext._eme_compute_filter_mask(3, 2, n, 0.1, mask[:2])

    assert_no_leaks(failing, *S, O1, n, mask)


def test_docstrings_open_with_signature_and_description():
    assert ext._eme_filter_modes.__doc__.splitlines()[:3] == [
        "_eme_filter_modes(n_complex, tolerance)", "---",
        "Returns boolean keep-mask (nm,) for modes. Drops NaN and increasing modes."]
    assert ext._eme_compute_filter_mask.__doc__.splitlines()[:3] == [
        "_eme_compute_filter_mask(n_modes, num_trial, neff, increasing_mode_tol, filter_mask=None)", "---",
        "Composite mode keep-mask. Applies the positional trial cap before filters and"]
    assert ext._eme_smatrix_in_basis.__doc__.splitlines()[:3] == [
        "_eme_smatrix_in_basis(S11, S12, S21, S22, O1, O2)", "---",
        "Express an EME S-matrix in optional replacement port bases."]
