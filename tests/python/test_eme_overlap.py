import numpy as np
import pytest

import quelvox_extras.extension as ext
from refcheck import assert_no_leaks


def fields(rng, nf, nm, P):
    return rng.standard_normal((nf, nm, P)) + 1j * rng.standard_normal((nf, nm, P))


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def test_overlap_and_flux_follow_the_unconjugated_cross_product(rng):
    nf, nm1, nm2, P = 2, 3, 4, 5000  # more points than one block
    E1u, E1v = fields(rng, nf, nm1, P), fields(rng, nf, nm1, P)
    H2v, H2u = fields(rng, nf, nm2, P), fields(rng, nf, nm2, P)
    w_uv, w_vu = rng.random(P), rng.random(P)
    want = 0.5 * np.einsum("fik,k,fjk->fij", E1u, w_uv, H2v) - 0.5 * np.einsum("fik,k,fjk->fij", E1v, w_vu, H2u)
    got = ext._eme_compute_overlap(E1u, E1v, H2v, H2u, w_uv, w_vu)
    assert got.dtype == np.complex128 and got.shape == (nf, nm1, nm2)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-10)

    H1v, H1u = fields(rng, nf, nm1, P), fields(rng, nf, nm1, P)
    flux = ext._eme_compute_flux(Eu=E1u, Ev=E1v, Hv=H1v, Hu=H1u, dS_uv=w_uv, dS_vu=w_vu)
    assert flux.shape == (nf, nm1)
    diagonal = np.diagonal(ext._eme_compute_overlap(E1u, E1v, H1v, H1u, w_uv, w_vu), axis1=1, axis2=2)
    np.testing.assert_allclose(flux, diagonal, rtol=1e-12, atol=1e-10)


def gram(X, Y, w):
    return np.einsum("fak,k,fbk->fab", X.conj(), w, Y)


def reference_metric(left, right, w_euhv, w_evhu, s, electric):
    """The canonical trace metric written from its definition."""
    (lEu, lEv, lHu, lHv), (rEu, rEv, rHu, rHv) = left, right
    if electric:
        LL = gram(lEu, lEu, w_euhv) + gram(lEv, lEv, w_evhu)
        RR = gram(rEu, rEu, w_euhv) + gram(rEv, rEv, w_evhu)
        LR = gram(lEu, rEu, w_euhv) + gram(lEv, rEv, w_evhu)
    else:
        LL = gram(lHu, lHu, w_evhu) + gram(lHv, lHv, w_euhv)
        RR = gram(rHu, rHu, w_evhu) + gram(rHv, rHv, w_euhv)
        LR = gram(lHu, rHu, w_evhu) + gram(lHv, rHv, w_euhv)
    RL = LR.conj().transpose(0, 2, 1)
    M = np.concatenate([
        np.concatenate([LL, s * LL, LR, s * LR], axis=2),
        np.concatenate([s * LL, LL, s * LR, LR], axis=2),
        np.concatenate([RL, s * RL, RR, s * RR], axis=2),
        np.concatenate([s * RL, RL, s * RR, RR], axis=2),
    ], axis=1)
    return 0.5 * (M + M.conj().transpose(0, 2, 1))


@pytest.mark.parametrize("nL, nR, P", [(2, 3, 4097), (3, 0, 50)])
def test_interface_field_metric(rng, nL, nR, P):
    nf = 2
    left = [fields(rng, nf, nL, P) for _ in range(4)]
    right = [fields(rng, nf, nR, P) for _ in range(4)]
    w1, w2 = rng.random(P), rng.random(P)
    electric, magnetic = ext._eme_compute_interface_field_metric(*left, *right, w1, w2)
    K = 2 * (nL + nR)
    assert electric.shape == magnetic.shape == (nf, K, K)
    for got in (electric, magnetic):  # exactly Hermitian, not only up to rounding
        np.testing.assert_array_equal(got, got.conj().transpose(0, 2, 1))
    scale = np.abs(electric).max()
    np.testing.assert_allclose(electric, reference_metric(left, right, w1, w2, 1, True), atol=1e-12 * scale)
    np.testing.assert_allclose(magnetic, reference_metric(left, right, w1, w2, -1, False), atol=1e-12 * scale)
    for l in range(nL):
        assert magnetic[0, l, nL + l] == -magnetic[0, l, l]
        assert electric[0, l, nL + l] == electric[0, l, l]


def test_no_points_give_zeros(rng):
    empty = np.zeros((2, 3, 0), complex)
    w = np.zeros(0)
    assert not ext._eme_compute_overlap(empty, empty, empty[:, :2], empty[:, :2], w, w).any()
    assert not ext._eme_compute_flux(empty, empty, empty, empty, w, w).any()
    electric, magnetic = ext._eme_compute_interface_field_metric(*[empty] * 8, w, w)
    assert electric.shape == (2, 12, 12) and not electric.any() and not magnetic.any()


A = np.ones((2, 3, 5), complex)
B = np.ones((2, 4, 5), complex)
W = np.ones(5)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ext._eme_compute_overlap(A, A[:, :2], B, B, W, W), ValueError,
         "Array 'E1v' has shape (2, 2, 5); expected (2, 3, 5)."),
        (lambda: ext._eme_compute_overlap(A, A, B, B[:, :3], W, W), ValueError,
         "Array 'H2u' has shape (2, 3, 5); expected (2, 4, 5)."),
        (lambda: ext._eme_compute_overlap(A, A, B, B, np.ones(6), W), ValueError,
         "Array 'dS_uv' has length 6; expected 5."),
        (lambda: ext._eme_compute_overlap(A, A, B, B, W, np.ones(4)), ValueError,
         "Array 'dS_vu' has length 4; expected 5."),
        (lambda: ext._eme_compute_overlap(A, A, B, B, W.astype(complex), W), TypeError,
         "Expected a float64 numpy array."),
        (lambda: ext._eme_compute_overlap(A, A[0], B, B, W, W), TypeError, "Expected a complex128 numpy array."),
        (lambda: ext._eme_compute_flux(A, A, B, A, W, W), ValueError,
         "Array 'Hv' has shape (2, 4, 5); expected (2, 3, 5)."),
        (lambda: ext._eme_compute_flux(A, A, A, A, W, W[:3]), ValueError, "Array 'dS_vu' has length 3; expected 5."),
        (lambda: ext._eme_compute_interface_field_metric(A, A, A, A[:1], B, B, B, B, W, W), ValueError,
         "Array 'left_Hv' has shape (1, 3, 5); expected (2, 3, 5)."),
        (lambda: ext._eme_compute_interface_field_metric(A, A, A, A, B, B, B[:, :1], B, W, W), ValueError,
         "Array 'right_Hu' has shape (2, 1, 5); expected (2, 4, 5)."),
        (lambda: ext._eme_compute_interface_field_metric(A, A, A, A, B, B, B, B, W, W[:2]), ValueError,
         "Array 'dS_EvHu' has length 2; expected 5."),
        (lambda: ext._eme_compute_interface_field_metric(A, A, A, A, B, B, B, "x", W, "y"), TypeError,
         "Expected a float64 numpy array."),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_functions_release_every_reference(rng):
    E, H, w = fields(rng, 2, 3, 7), fields(rng, 2, 2, 7), rng.random(7)
    assert_no_leaks(lambda: ext._eme_compute_overlap(E, E, H, H, w, w), E, H, w)
    assert_no_leaks(lambda: ext._eme_compute_flux(E, E, E, E, w, w), E, w)
    assert_no_leaks(lambda: ext._eme_compute_interface_field_metric(E, E, E, E, H, H, H, H, w, w), E, H, w)

    def failing():
        with pytest.raises(ValueError):
            ext._eme_compute_overlap(E, E, H, H, w, w[:3])
        with pytest.raises(TypeError):
            ext._eme_compute_interface_field_metric(E, E, E, E, H, H, H, "x", w, w)

    assert_no_leaks(failing, E, H, w)


def test_docstrings_open_with_signature_and_description():
    assert ext._eme_compute_overlap.__doc__.splitlines()[:3] == [
        "_eme_compute_overlap(E1u, E1v, H2v, H2u, dS_uv, dS_vu)", "---", "Overlap integral between two mode sets."]
    assert ext._eme_compute_flux.__doc__.splitlines()[:3] == [
        "_eme_compute_flux(Eu, Ev, Hv, Hu, dS_uv, dS_vu)", "---", "Complex Poynting flux per mode."]
    assert ext._eme_compute_interface_field_metric.__doc__.splitlines()[:3] == [
        "_eme_compute_interface_field_metric(left_Eu, left_Ev, left_Hu, left_Hv, right_Eu, right_Ev, right_Hu, "
        "right_Hv, dS_EuHv, dS_EvHu)", "---",
        "Native-Yee tangential electric and magnetic Gram matrices for two EME modal"]
