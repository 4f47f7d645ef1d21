import numpy as np
import pytest

import quelvox_extras.extension as ext
from eme_reference import identity_through, random_smatrix, solve_chain
from refcheck import assert_no_leaks

C_0 = 2.99792458e14
TWO_PI = 6.283185307179586
BLOCKS = ("A11", "A12", "A21", "A22", "B11", "B12", "B21", "B22")


def star(a, b):
    return ext._eme_stack_smatrices(*a, *b)


def assert_smatrix_close(got, want, tol=1e-11):
    assert len(got) == 4
    for g, w in zip(got, want):
        assert g.dtype == np.complex128 and g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=tol, atol=tol)


@pytest.fixture
def rng():
    return np.random.default_rng(2024)


@pytest.mark.parametrize("na, nb, nc", [(1, 1, 1), (3, 5, 2), (6, 4, 7), (20, 20, 20)])
def test_star_product_and_junction_amplitudes_solve_the_junction(rng, na, nb, nc):
    a, b = random_smatrix(rng, 3, na, nb), random_smatrix(rng, 3, nb, nc)
    want, u, v = solve_chain([a, b])
    assert_smatrix_close(star(a, b), want)
    a1, b1, a2, b2 = ext._eme_stack_coefficients(*a, *b)
    for got, ref in ((a1, u[0][:, :, :na]), (b1, v[0][:, :, :na]), (a2, u[0][:, :, na:]), (b2, v[0][:, :, na:])):
        np.testing.assert_allclose(got, ref, rtol=1e-11, atol=1e-11)


def test_star_product_is_associative(rng):
    a, b, c = random_smatrix(rng, 2, 4, 3), random_smatrix(rng, 2, 3, 5), random_smatrix(rng, 2, 5, 2)
    assert_smatrix_close(star(star(a, b), c), star(a, star(b, c)))


def test_transparent_element_leaves_the_other_unchanged(rng):
    a = random_smatrix(rng, 3, 4, 6)
    for got in (star(a, identity_through(3, 6)), star(identity_through(3, 4), a)):
        for g, w in zip(got, a):
            np.testing.assert_array_equal(g, w)


def test_lossless_reciprocal_pair_stays_unitary_and_symmetric(rng):
    def symmetric_unitary(n1, n2):
        n = n1 + n2
        q, _ = np.linalg.qr(rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))
        s = (q @ q.T)[None]  # U U^T is unitary and symmetric
        return s[:, :n1, :n1], s[:, :n1, n1:], s[:, n1:, :n1], s[:, n1:, n1:]

    s11, s12, s21, s22 = star(symmetric_unitary(3, 4), symmetric_unitary(4, 2))
    full = np.block([[s11[0], s12[0]], [s21[0], s22[0]]])
    np.testing.assert_allclose(full.conj().T @ full, np.eye(5), atol=1e-12)
    np.testing.assert_allclose(full, full.T, atol=1e-12)


def test_zero_mode_junction_decouples_the_sides(rng):
    a, b = random_smatrix(rng, 2, 3, 0), random_smatrix(rng, 2, 0, 2)
    c11, c12, c21, c22 = star(a, b)
    np.testing.assert_array_equal(c11, a[0])
    np.testing.assert_array_equal(c22, b[3])
    assert c12.shape == (2, 3, 2) and not c12.any()
    assert c21.shape == (2, 2, 3) and not c21.any()
    shapes = [x.shape for x in ext._eme_stack_coefficients(*a, *b)]
    assert shapes == [(2, 0, 3), (2, 0, 3), (2, 0, 2), (2, 0, 2)]


def test_coefficients_without_reflection_at_b(rng):
    a, b = random_smatrix(rng, 2, 3, 4), list(random_smatrix(rng, 2, 4, 2))
    b[0] = np.zeros_like(b[0])
    a1, b1, _, _ = ext._eme_stack_coefficients(*a, *b)
    np.testing.assert_array_equal(a1, a[2])
    assert not b1.any()


def test_singular_junction_gives_non_finite_values_without_raising():
    one = np.ones((1, 1, 1), complex)
    zero = np.zeros((1, 1, 1), complex)
    result = ext._eme_stack_smatrices(zero, one, one, one, one, one, one, zero)  # I - B11 A22 = 0
    assert not np.isfinite(result[0]).all()


def test_singular_junction_spreads_through_exactly_zero_blocks():
    # A transmits only rightwards, B is a perfect mirror: I - B11 A22 = 0.
    # Q = (I - B11 A22)^-1 is infinite, and the zero factors of every block
    # (A12, B12, B21) meet it: 0 * inf is NaN in each of the four.
    one, zero = np.ones((1, 1, 1), complex), np.zeros((1, 1, 1), complex)
    a = (0.5 * one, zero, one, one)
    b = (one, zero, zero, 0.25 * one)
    for block in star(a, b):
        assert np.isnan(block).all()
    a1, b1, a2, b2 = ext._eme_stack_coefficients(*a, *b)
    assert np.isnan(b2).all() and np.isnan(a2).all()
    assert not np.isfinite(b1).all() and not np.isfinite(a1).all()


def test_cell_smatrix_closed_form():
    freqs = np.array([1.5e14, 2.0e14])
    n = np.array([[1.5 + 0.01j, -2.0 + 0j, 3.0 - 0.02j], [1.45 + 0j, 2.5 + 0.1j, 0.5 + 0j]])
    for length in (3.7, -2.2, 0.0):
        s11, s12, s21, s22 = ext._eme_compute_cell_smatrix(n, length, freqs)
        omega = TWO_PI * freqs[:, None]
        phase = np.mod(omega * n.real / C_0 * length, TWO_PI)
        t = np.exp(-omega * n.imag / C_0 * length) * np.exp(1j * phase)
        for block in (s12, s21):
            assert block.shape == (2, 3, 3)
            np.testing.assert_allclose(np.diagonal(block, axis1=1, axis2=2), t, rtol=1e-13)
            assert not (block - block * np.eye(3)).any()
        assert not s11.any() and not s22.any()
    mags = np.abs(np.diagonal(ext._eme_compute_cell_smatrix(n, 3.7, freqs)[1], axis1=1, axis2=2))
    assert mags[0, 0] < 1 and mags[0, 2] > 1 and mags[0, 1] == 1
    identity = ext._eme_compute_cell_smatrix(n, 0.0, freqs)[1]
    np.testing.assert_array_equal(identity, np.broadcast_to(np.eye(3), (2, 3, 3)))


def test_cell_smatrix_without_modes_and_with_lists():
    shapes = [b.shape for b in ext._eme_compute_cell_smatrix(np.zeros((4, 0)), 1.0, np.ones(4))]
    assert shapes == [(4, 0, 0)] * 4
    s = ext._eme_compute_cell_smatrix([[1.5]], 1.0, [2e14])  # sequences are converted
    assert s[1].shape == (1, 1, 1)
    s32 = ext._eme_compute_cell_smatrix(np.ones((1, 2), np.float32), 1.0, np.array([1], np.int32))
    assert s32[1].dtype == np.complex128


def test_normalization_rule():
    s11, s12, s21, s22 = ext._eme_compute_normalization(2, 3, 1, None)
    np.testing.assert_array_equal(s12, np.broadcast_to(np.eye(3), (2, 3, 3)))
    np.testing.assert_array_equal(s21, s12)
    assert not s11.any() and not s22.any()

    flux = np.array([[0.0 + 5j, -4 + 1j, 9.0]])
    d = np.array([1.0, 2.0, 3.0])
    _, p12, p21, _ = ext._eme_compute_normalization(1, 3, 1, flux)
    np.testing.assert_array_equal(np.diagonal(p12, axis1=1, axis2=2)[0], d)
    np.testing.assert_array_equal(np.diagonal(p21, axis1=1, axis2=2)[0], 1 / d)
    two = ext._eme_compute_normalization(1, 3, 2, flux)
    seven = ext._eme_compute_normalization(nf=1, nm=3, port=7, complex_flux=flux)
    for a, b in zip(two, seven):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(two[1], p21)
    np.testing.assert_array_equal(two[2], p12)
    nan = ext._eme_compute_normalization(1, 1, 1, np.array([[np.nan]]))
    assert np.isnan(nan[1]).all() and np.isnan(nan[2]).all()


@pytest.mark.parametrize("nf, nm", [(-1, 2), (2, -3)])
def test_normalization_rejects_negative_counts(nf, nm):
    name = "nf" if nf < 0 else "nm"
    with pytest.raises(ValueError, match=f"^'{name}' must be non-negative.$"):
        ext._eme_compute_normalization(nf, nm, 1, None)


def test_impossible_allocation_is_a_runtime_error():
    with pytest.raises(RuntimeError):
        ext._eme_compute_normalization(2**20, 2**20, 1, None)
    with pytest.raises(RuntimeError):
        ext._eme_compute_normalization(2**31 - 1, 2**31 - 1, 1, None)
    with pytest.raises(RuntimeError):  # 2**22 * 2**21 * 2**21 values wrap around 64 bits
        ext._eme_compute_normalization(2**22, 2**21, 1, None)


@pytest.mark.parametrize("nf, nm", [(2**20, 2**20), (2**22, 2**21)], ids=["beyond memory", "beyond 64 bits"])
def test_exhausted_memory_reads_as_in_every_binding(nf, nm):
    with pytest.raises(RuntimeError, match=r"^Out of memory in _eme_compute_normalization\.$"):
        ext._eme_compute_normalization(nf, nm, 1, None)


def _blocks(nf=2, na=2, nb=3, nc=1):
    rng = np.random.default_rng(0)
    return dict(zip(BLOCKS, random_smatrix(rng, nf, na, nb) + random_smatrix(rng, nf, nb, nc)))


BAD = np.zeros((2, 2, 2), dtype="U1")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ext._eme_compute_cell_smatrix(np.ones((1, 2, 2)), 1.0, [1.0]), TypeError,
         "Expected a complex128 numpy array."),
        (lambda: ext._eme_compute_cell_smatrix(np.ones((1, 2)), 1.0, np.ones(1, complex)), TypeError,
         "Expected a float64 numpy array."),
        # both fail: the later (float64) conversion's message stands
        (lambda: ext._eme_compute_cell_smatrix("x", 1.0, "y"), TypeError, "Expected a float64 numpy array."),
        (lambda: ext._eme_compute_cell_smatrix(np.ones((2, 3)), 1.0, [1.0]), ValueError,
         "Array 'n_complex' has shape (2, 3); expected (1, 3)."),
        (lambda: ext._eme_compute_normalization(2, 3, 1, np.ones((2, 4))), ValueError,
         "Array 'complex_flux' has shape (2, 4); expected (2, 3)."),
        (lambda: ext._eme_compute_normalization(2, 3, 1, np.ones(3)), TypeError,
         "Expected a complex128 numpy array."),
        (lambda: ext._eme_stack_smatrices(**{**_blocks(), "B22": BAD}), TypeError,
         "Expected a complex128 numpy array."),
        (lambda: ext._eme_stack_smatrices(**{**_blocks(), "A11": np.ones((2, 2, 3))}), ValueError,
         "Array 'A11' has shape (2, 2, 3); expected (2, 2, 2)."),
        (lambda: ext._eme_stack_smatrices(**{**_blocks(), "A12": np.ones((2, 2, 4)), "B21": np.ones((2, 2, 2))}),
         ValueError, "Array 'A12' has shape (2, 2, 4); expected (2, 2, 3)."),
        (lambda: ext._eme_stack_coefficients(**{**_blocks(), "B12": np.ones((3, 3, 1))}), ValueError,
         "Array 'B12' has shape (3, 3, 1); expected (2, 3, 1)."),
        (lambda: ext._eme_stack_smatrices(1), TypeError, "_eme_stack_smatrices"),
        (lambda: ext._eme_compute_cell_smatrix(np.ones((1, 1)), "1", [1.0]), TypeError, None),
        (lambda: ext._eme_compute_normalization(1, 1, 1), TypeError, "_eme_compute_normalization"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert message in str(info.value)
        if not message.startswith("_eme"):
            assert str(info.value) == message


def test_unsafe_casts_are_refused():
    with pytest.raises(TypeError, match="Expected a complex128 numpy array."):
        ext._eme_compute_cell_smatrix(np.ones((1, 1), dtype=object), 1.0, [1.0])
    with pytest.raises(TypeError, match="Expected a float64 numpy array."):
        ext._eme_compute_cell_smatrix(np.ones((1, 1)), 1.0, np.ones(1, np.longdouble))


def test_functions_release_every_reference(rng):
    n = np.ones((2, 3), complex)
    freqs = np.array([1e14, 2e14])
    flux = np.ones((2, 3), complex)
    blocks = random_smatrix(rng, 2, 3, 3) + random_smatrix(rng, 2, 3, 2)
    assert_no_leaks(lambda: ext._eme_compute_cell_smatrix(n, 1.0, freqs), n, freqs)
    assert_no_leaks(lambda: ext._eme_compute_normalization(2, 3, 1, flux), flux)
    assert_no_leaks(lambda: ext._eme_stack_smatrices(*blocks), *blocks)
    assert_no_leaks(lambda: ext._eme_stack_coefficients(*blocks), *blocks)
    wrong = blocks[:5] + (np.ones((2, 3, 3)),) + blocks[6:]

    def failing():
        with pytest.raises(ValueError):
            ext._eme_stack_smatrices(*wrong)
        with pytest.raises(TypeError):
            ext._eme_compute_cell_smatrix(n, 1.0, "x")
        with pytest.raises(ValueError):
            ext._eme_compute_normalization(2, 4, 1, flux)

    assert_no_leaks(failing, *wrong, n, flux)


def test_docstrings_open_with_signature_and_description():
    docs = {
        ext._eme_compute_cell_smatrix: ("_eme_compute_cell_smatrix(n_complex, length, freqs)",
                                        "Homogeneous propagation S-matrix for a single EME cell."),
        ext._eme_stack_smatrices: ("_eme_stack_smatrices(A11, A12, A21, A22, B11, B12, B21, B22)",
                                   "Compose two S-matrices in series."),
        ext._eme_compute_normalization: ("_eme_compute_normalization(nf, nm, port, complex_flux)",
                                         "Port normalization identity S-matrix."),
        ext._eme_stack_coefficients: ("_eme_stack_coefficients(A11, A12, A21, A22, B11, B12, B21, B22)",
                                      "Partial compose returning intermediate coefficients (A1, B1, A2, B2)."),
    }
    for fn, (signature, first) in docs.items():
        assert fn.__doc__.splitlines()[:3] == [signature, "---", first]
