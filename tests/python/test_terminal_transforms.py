import numpy as np
import pytest

import quelvox_extras.extension as ext
from refcheck import assert_no_leaks

transforms = ext._compute_terminal_transforms
EYE1 = np.eye(1)


def sym(m):
    return (m + np.swapaxes(m, -1, -2)) / 2


def reference(v, i, p, qv, qc):
    """The three impedance definitions written out with numpy."""
    if v is None:
        s = sym(p @ np.linalg.inv(i.conj()) @ i)
        v = np.linalg.inv(np.swapaxes(i, -1, -2)) @ s
    elif i is None:
        s = sym(np.conj(np.swapaxes(p, -1, -2)) @ np.linalg.inv(v.conj()) @ v)
        i = np.linalg.inv(np.swapaxes(v, -1, -2)) @ s
    v_out, i_out = qv @ v, qc @ i
    return v_out, i_out, sym(v_out @ np.linalg.inv(i_out))


def random_case(nf=3, n=3, seed=0):
    rng = np.random.default_rng(seed)
    cplx = lambda *shape: rng.standard_normal(shape) + 1j * rng.standard_normal(shape)  # noqa: E731
    return cplx(nf, n, n), cplx(nf, n, n), cplx(nf, n, n), rng.standard_normal((n, n)), rng.standard_normal((n, n))


def test_docstring():
    lines = transforms.__doc__.splitlines()
    assert lines[:4] == [
        "_compute_terminal_transforms(v_list, i_list, power_matrix, q_voltage, q_current)",
        "---",
        "",
        "Compute voltage transform, current transform, and characteristic impedance Z0 for a terminal.",
    ]
    assert lines[5:10] == [
        "The impedance definition is inferred from which arrays are provided vs None:",
        "- All three supplied or only power_matrix is None -> VI (voltage + current)",
        "- v_list is None -> PI (power + current)",
        "- i_list is None -> PV (power + voltage)",
        "At most one of v_list, i_list, power_matrix may be None.",
    ]
    assert lines[-4:] == [
        "tuple of 3 ndarrays:",
        "    voltage_transform : complex128, shape (num_freqs, num_terminals, num_modes)",
        "    current_transform : complex128, shape (num_freqs, num_terminals, num_modes)",
        "    z0 : complex128, shape (num_freqs, num_terminals, num_terminals)",
    ]
    assert len(lines) == 30 and transforms.__doc__.endswith("num_terminals)\n")


def test_one_by_one_closed_forms():
    nf = 2
    full = lambda x: np.full((nf, 1, 1), x, complex)  # noqa: E731
    v_out, i_out, z0 = transforms(full(2), full(4), None, EYE1, EYE1)
    np.testing.assert_array_equal(v_out, full(2))
    np.testing.assert_array_equal(i_out, full(4))
    np.testing.assert_array_equal(z0, full(0.5))
    c, u, p = 1.5 - 2j, -0.5 + 3j, 2 + 0.75j
    z_pi = transforms(None, full(c), full(p), EYE1, EYE1)[2]
    np.testing.assert_allclose(z_pi, full(p / abs(c) ** 2), rtol=1e-14)
    v_pv, i_pv, z_pv = transforms(full(u), None, full(p), EYE1, EYE1)
    np.testing.assert_allclose(i_pv, full(np.conj(p) / np.conj(u)), rtol=1e-14)
    np.testing.assert_allclose(z_pv, full(abs(u) ** 2 / np.conj(p)), rtol=1e-14)


@pytest.mark.parametrize("missing", ["v", "i", None, "p"])
def test_matches_numpy_and_z0_is_symmetric(missing):
    v, i, p, qv, qc = random_case()
    args = dict(v=v, i=i, p=p)
    if missing:
        args[missing] = None
    got = transforms(args["v"], args["i"], args["p"], qv, qc)
    want = reference(args["v"], args["i"], p, qv, qc)
    for g, w in zip(got, want):
        assert g.dtype == np.complex128 and g.flags.c_contiguous
        np.testing.assert_allclose(g, w, rtol=1e-10, atol=1e-12)
    z0 = got[2]
    np.testing.assert_array_equal(z0, np.swapaxes(z0, 1, 2))
    assert not np.allclose(z0, np.conj(np.swapaxes(z0, 1, 2)))  # symmetric, not Hermitian


def test_power_matrix_is_unused_in_vi_mode():
    v, i, p, qv, qc = random_case(seed=4)
    without = transforms(v, i, None, qv, qc)
    for with_p in (transforms(v, i, p, qv, qc), transforms(v, i, np.zeros_like(p), qv, qc)):
        for a, b in zip(with_p, without):
            np.testing.assert_array_equal(a, b)


def test_conversions_and_layouts():
    v, i, p, qv, qc = random_case(seed=2)
    expected = transforms(v, i, None, qv, qc)
    swapped = transforms(v.astype(">c16"), np.asfortranarray(i), None, qv.astype(">f8"), qc.T.copy().T)
    for a, b in zip(swapped, expected):
        np.testing.assert_array_equal(a, b)
    readonly = v.copy()
    readonly.flags.writeable = False
    np.testing.assert_array_equal(transforms(readonly, i, None, qv, qc)[2], expected[2])
    q_int = np.round(3 * qv).astype(np.int64)
    real = transforms(v.real.copy(), i.real.copy(), None, q_int, qc)
    np.testing.assert_allclose(real[2], reference(v.real, i.real, None, q_int, qc)[2], rtol=1e-10)


def test_no_frequencies():
    shapes = [r.shape for r in transforms(np.zeros((0, 2, 3), complex), np.zeros((0, 2, 3)), None,
                                          np.eye(2), np.eye(2))]
    assert shapes == [(0, 2, 3), (0, 2, 3), (0, 2, 2)]


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.ones((1, 2, 3)), np.ones((1, 2, 3)), None, np.eye(2), np.eye(2)),
         "Failed to invert I_out matrix for Z0 computation - singular matrix"),
        ((None, np.ones((1, 2, 3)), np.ones((1, 3, 3)), np.eye(2), np.eye(2)),
         "Failed to invert conj(I) matrix - singular matrix"),
        ((np.ones((1, 2, 3)), None, np.ones((1, 3, 3)), np.eye(2), np.eye(2)),
         "Failed to invert conj(V) matrix - singular matrix"),
        ((np.eye(2)[None] + 0j, np.ones((1, 2, 2)), None, np.eye(2), np.eye(2)),
         "Failed to invert I_out matrix for Z0 computation - singular matrix"),
        ((np.eye(2)[None] + 0j, np.eye(2)[None], None, np.eye(2), np.diag([1.0, 0.0])),
         "Failed to invert I_out matrix for Z0 computation - singular matrix"),
        ((np.zeros((1, 1, 1)), None, np.ones((1, 1, 1)), EYE1, EYE1), "Failed to invert conj(V) matrix - singular matrix"),
    ],
)
def test_singular_and_non_square_matrices(args, message):
    with pytest.raises(RuntimeError) as info:
        transforms(*args)
    assert str(info.value) == "Error computing terminal transforms: " + message


def test_failure_at_a_later_frequency_returns_nothing():
    i = np.ones((3, 1, 1), complex)
    i[2] = 0
    with pytest.raises(RuntimeError, match="I_out"):
        transforms(i, i, None, EYE1, EYE1)


A3 = np.ones((2, 1, 1), complex)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, None, A3, "x", EYE1), ValueError,
         "At most one of v_list, i_list, power_matrix can be None. Got multiple missing arrays."),
        ((A3, None, None, None, None), ValueError,
         "At most one of v_list, i_list, power_matrix can be None. Got multiple missing arrays."),
        (([[[1.0]]], A3, None, EYE1, EYE1), TypeError, "'v_list' must be a numpy array"),
        ((A3, np.ones((2, 1)), None, EYE1, EYE1), TypeError, "'i_list' must be a 3D complex128 array"),
        ((A3, A3, [[[1j]]], EYE1, EYE1), TypeError, "'power_matrix' must be a numpy array"),
        ((A3, A3, np.array([[["a"]]]), EYE1, EYE1), TypeError, "'power_matrix' must be a 3D complex128 array"),
        ((A3, A3, None, None, EYE1), TypeError, "'q_voltage' must be a numpy array"),
        ((A3, A3, None, EYE1, EYE1 + 0j), TypeError, "'q_current' must be a 2D float64 array"),
        ((A3, A3, None, EYE1, np.ones(1)), TypeError, "'q_current' must be a 2D float64 array"),
        ((A3, np.ones((2, 1, 2), complex), None, EYE1, EYE1), ValueError, "v_list and i_list must have the same shape"),
        ((A3, A3, np.ones((2, 1, 2), complex), EYE1, EYE1), ValueError,
         "power_matrix shape must be (num_freqs, num_modes, num_modes)"),
        ((None, A3, np.ones((3, 1, 1), complex), EYE1, EYE1), ValueError,
         "power_matrix shape must be (num_freqs, num_modes, num_modes)"),
        ((A3, A3, None, np.eye(2), EYE1), ValueError,
         "q_voltage and q_current must have shape (num_terminals, num_terminals)"),
        ((A3, A3, None, EYE1, np.ones((1, 2))), ValueError,
         "q_voltage and q_current must have shape (num_terminals, num_terminals)"),
        ((A3, A3, None, EYE1), TypeError, None),
    ],
)
def test_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        transforms(*args)
    if message is not None:
        assert str(info.value) == message


def test_keywords():
    v, i, p, qv, qc = random_case(seed=5)
    a = transforms(q_current=qc, q_voltage=qv, power_matrix=p, i_list=i, v_list=None)
    b = transforms(None, i, p, qv, qc)
    np.testing.assert_array_equal(a[2], b[2])


def test_releases_every_reference():
    v, i, p, qv, qc = random_case(seed=6)
    assert_no_leaks(lambda: transforms(None, i, p, qv, qc), i, p, qv, qc)
    singular = np.zeros_like(i)
    bad = [(v, singular, None, qv, qc), (v, i, p[:, :2], qv, qc), (v, i, None, qv, None), (None, None, p, qv, qc),
           (v, [1], None, qv, qc)]

    def failing():
        for args in bad:
            try:
                transforms(*args)
            except (RuntimeError, ValueError, TypeError):
                continue
            raise AssertionError("no error raised")

    assert_no_leaks(failing, v, i, p, qv, qc, singular)
