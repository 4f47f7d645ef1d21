import numpy as np
import pytest

import quelvox_extras.extension as ext
from refcheck import assert_no_leaks

DOC = """\
_vector_fit(frequencies, data, *, initial_poles=None, min_poles=1, max_poles=10,
    loss_factor=1e-3, rms_error_tolerance=1e-4, max_iterations=100,
    max_stale_iterations=3, real=False, feedthrough=False, stable=True)
---

Perform vector fitting on array-valued frequency-domain data.

When ``initial_poles`` is provided the fit uses those poles directly.
Otherwise the fitter sweeps pole counts from ``min_poles`` to ``max_poles``,
keeping the best result (lowest RMS error <= ``rms_error_tolerance``).

Parameters
----------
frequencies : array_like, 1-D float64 (n_freqs,)
    Frequency sample points.
data : array_like, complex128, 2-D (n_elements, n_freqs) or 3-D (n_out, n_in, n_freqs)
    Complex-valued frequency response.  A 3-D array is flattened to
    ``(n_out * n_in, n_freqs)`` internally.
initial_poles : array_like, 1-D complex128, optional
    Initial pole values.  Overrides the min/max pole sweep.
min_poles : int
    Minimum pole count for the sweep (default 1).
max_poles : int
    Maximum pole count for the sweep (default 10).
loss_factor : float
    Imaginary-to-real ratio for auto-generated complex poles.
rms_error_tolerance : float
    Target RMS fitting error.
max_iterations : int
    Maximum iterations for the vector-fitting loop.
max_stale_iterations : int
    Maximum consecutive iterations without improvement.
real : bool
    Constrain the model to real-valued coefficients.
feedthrough : bool
    Include a constant (feed-through) term.
stable : bool
    Force poles into the left half-plane.

Returns
-------
tuple of (poles, residues, frequency_scaling, rms_error)
    poles : ndarray complex128, shape (K,)
    residues : ndarray complex128, shape (n_elements, K+1) -- last column is constant term
    frequency_scaling : float
    rms_error : float
"""

# Frequencies from 1: the frequency scaling is 1 and the fit's variable is
# s = -j f, so a pole q of the model is given to _vector_fit as 2 pi q.
F = np.linspace(1.0, 12.0, 160)
S = -1j * F


def rational(poles, residues, constants):
    return residues @ (1.0 / (S[None, :] - poles[:, None])) + constants[:, None]


def evaluate(poles, residues, scaling, f=F):
    s = -1j * f * scaling
    return residues[:, :-1] @ (1.0 / (s[None, :] - poles[:, None])) + residues[:, -1:]


def nearest(fitted, wanted):
    return [int(np.argmin(np.abs(fitted - w))) for w in wanted]


def noise(shape, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def test_docstring():
    assert ext._vector_fit.__doc__ == DOC


def model(real, feedthrough, n_elements=3, seed=1):
    rng = np.random.default_rng(seed)
    if real:
        poles = np.array([-0.2 + 2j, -0.2 - 2j, -0.5 + 7j, -0.5 - 7j, -3.0])
        r = noise((n_elements, 2), seed) * 2
        residues = np.stack([r[:, 0], r[:, 0].conj(), r[:, 1], r[:, 1].conj(),
                             rng.standard_normal(n_elements)], axis=1)
        constants = rng.standard_normal(n_elements) if feedthrough else np.zeros(n_elements)
    else:
        poles = np.array([-0.2 - 2j, -0.3 + 5j, -0.5 - 9j, -1.5 + 1j])
        residues = noise((n_elements, 4), seed)
        constants = noise(n_elements, seed + 1) if feedthrough else np.zeros(n_elements)
    return poles, residues, constants.astype(complex)


@pytest.mark.parametrize("real", [False, True])
@pytest.mark.parametrize("feedthrough", [False, True])
def test_recovers_poles_and_residues(real, feedthrough):
    poles, residues, constants = model(real, feedthrough)
    data = rational(poles, residues, constants)
    start = np.where(poles.imag == 0, -1.0, -0.05 + 1j * np.sign(poles.imag) * (1.3 * abs(poles.imag) + 0.4))
    p, res, scaling, rms = ext._vector_fit(F, data, initial_poles=2 * np.pi * start, real=real,
                                           feedthrough=feedthrough, rms_error_tolerance=1e-13)
    assert p.dtype == np.complex128 and res.dtype == np.complex128
    assert res.shape == (3, len(poles) + 1) and scaling == 1.0
    assert rms < 1e-10
    idx = nearest(p, poles)
    np.testing.assert_allclose(p[idx], poles, rtol=0, atol=1e-8)
    np.testing.assert_allclose(res[:, idx], residues, rtol=0, atol=1e-8)
    if feedthrough:
        np.testing.assert_allclose(res[:, -1], constants, rtol=0, atol=1e-8)
    else:
        assert np.all(res[:, -1] == 0)
    np.testing.assert_allclose(rms, np.sqrt(np.mean(np.abs(evaluate(p, res, scaling) - data) ** 2)), atol=1e-15)
    if real:
        k = 0
        while k < len(p):
            if p[k].imag > 0:
                assert p[k + 1] == p[k].conj() and np.all(res[:, k + 1] == res[:, k].conj())
                k += 2
            else:
                assert p[k].imag == 0 and np.all(res[:, k].imag == 0)
                k += 1
        assert np.all(res[:, -1].imag == 0)


def test_stable_flag_flips_an_unstable_pole():
    poles = np.array([0.4 - 3j, -0.2 - 7j])
    data = rational(poles, noise((2, 2), 4), np.zeros(2, complex))
    start = 2 * np.pi * np.array([-0.1 - 2.5j, -0.1 - 6j])
    p_free, _, _, rms_free = ext._vector_fit(F, data, initial_poles=start, stable=False,
                                             rms_error_tolerance=1e-12)
    p_stable, _, _, rms_stable = ext._vector_fit(F, data, initial_poles=start, rms_error_tolerance=1e-12)
    assert np.min(np.abs(p_free - poles[0])) < 1e-8
    assert np.all(p_stable.real < 0)
    assert np.min(np.abs(p_stable - (-0.4 - 3j))) < 0.2
    assert rms_stable > rms_free


def test_sweep_returns_the_smallest_pole_count_that_meets_the_tolerance():
    poles = np.array([-0.3 - 3j, -0.2 - 6j, -0.6 - 10j])
    data = rational(poles, noise((2, 3), 5), np.zeros(2, complex))
    p, _, _, rms = ext._vector_fit(F, data, rms_error_tolerance=1e-9)
    assert len(p) == 3 and rms <= 1e-9
    for k in (1, 2):
        assert ext._vector_fit(F, data, min_poles=k, max_poles=k)[3] > 1e-9


def test_sweep_without_a_count_that_meets_the_tolerance_keeps_the_best():
    f = np.linspace(1.0, 10.0, 30)
    data = noise((2, 30), 6)
    fits = [ext._vector_fit(f, data, min_poles=k, max_poles=k, real=True) for k in range(1, 11)]
    errors = [fit[3] for fit in fits]
    best = ext._vector_fit(f, data, real=True)
    assert best[3] == min(errors)
    assert len(best[0]) == errors.index(min(errors)) + 1  # the smaller count on a tie


def test_five_frequencies_skip_counts_the_complex_model_cannot_fit():
    f = np.linspace(1.0, 5.0, 5)
    data = noise((1, 5), 7)
    p, res, _, rms = ext._vector_fit(f, data)
    one, two = (ext._vector_fit(f, data, min_poles=k, max_poles=k) for k in (1, 2))
    assert len(p) == (1 if one[3] <= two[3] else 2) and rms == min(one[3], two[3])
    with pytest.raises(RuntimeError, match="^Vector fitting failed to produce a result.$"):
        ext._vector_fit(f, data, min_poles=3)


def test_three_dimensional_data_is_its_two_dimensional_reshape():
    data = noise((2, 3, len(F)), 8)
    cube = ext._vector_fit(F, data, real=True, feedthrough=True, max_poles=4)
    flat = ext._vector_fit(F, data.reshape(6, len(F)), real=True, feedthrough=True, max_poles=4)
    for a, b in zip(cube, flat):
        np.testing.assert_array_equal(a, b)
    assert cube[1].shape == (6, len(cube[0]) + 1)
    # Non-contiguous input is read in C order.
    fortran = np.asfortranarray(data.reshape(6, len(F)))
    np.testing.assert_array_equal(ext._vector_fit(F, fortran, real=True, feedthrough=True, max_poles=4)[1],
                                  flat[1])


def test_given_poles_enter_the_left_half_plane_and_are_paired_for_the_real_model():
    # A tolerance of -1 runs no pass: the model keeps its (scaled) starting poles.
    f = np.linspace(2.0, 20.0, 40)  # scaling 0.5
    data = noise((1, 40), 9)
    p, _, scaling, _ = ext._vector_fit(f, data, initial_poles=[1 + 2j], real=True, rms_error_tolerance=-1)
    assert scaling == 0.5
    np.testing.assert_allclose(p, np.array([-1 + 2j, -1 - 2j]) * 0.5 / (2 * np.pi), rtol=1e-15)
    p, _, _, _ = ext._vector_fit(f, data, initial_poles=[1 + 2j], rms_error_tolerance=-1)
    np.testing.assert_allclose(p, [(-1 + 2j) * 0.5 / (2 * np.pi)], rtol=1e-15)
    # An empty list means no poles were given: the sweep runs.
    for a, b in zip(ext._vector_fit(f, data, initial_poles=[], max_poles=3),
                    ext._vector_fit(f, data, initial_poles=None, max_poles=3)):
        np.testing.assert_array_equal(a, b)


def test_lists_and_positional_options_are_accepted():
    data = noise((1, 20), 10)
    f = np.linspace(1.0, 4.0, 20)
    by_keyword = ext._vector_fit(f, data, min_poles=2, max_poles=3, loss_factor=0.01, real=True)
    by_position = ext._vector_fit(list(f), data.tolist(), None, 2, 3, 0.01, 1e-4, 100, 3, True, False, True)
    for a, b in zip(by_keyword, by_position):
        np.testing.assert_array_equal(a, b)


GOOD = dict(frequencies=np.linspace(1.0, 4.0, 8), data=np.ones((2, 8), complex))


@pytest.mark.parametrize("override, exception, message", [
    (dict(min_poles=0), ValueError, "'min_poles' and 'max_poles' must be positive."),
    (dict(max_poles=-1, frequencies=np.ones((1, 8))), ValueError, "'min_poles' and 'max_poles' must be positive."),
    (dict(min_poles=4, max_poles=3), ValueError, "'max_poles' must be >= 'min_poles'."),
    (dict(max_iterations=0), ValueError, "'max_iterations' and 'max_stale_iterations' must be positive."),
    (dict(max_stale_iterations=-2), ValueError, "'max_iterations' and 'max_stale_iterations' must be positive."),
    (dict(frequencies=np.ones((1, 8))), ValueError, "'frequencies' must be a 1-D array."),
    (dict(data=np.ones((2, 7))), ValueError, "'data' second dimension must match length of 'frequencies'."),
    (dict(data=np.ones((2, 2, 9))), ValueError, "'data' last dimension must match length of 'frequencies'."),
    (dict(data=np.ones(8)), ValueError,
     "'data' must be 2-D (n_elements, n_freqs) or 3-D (n_outputs, n_inputs, n_freqs)."),
    (dict(data=np.ones((1, 1, 1, 8))), ValueError,
     "'data' must be 2-D (n_elements, n_freqs) or 3-D (n_outputs, n_inputs, n_freqs)."),
    (dict(data=np.ones((0, 8))), ValueError, "'data' must contain at least one element."),
    (dict(data=np.ones((2, 0, 8))), ValueError, "'data' must contain at least one element."),
    (dict(initial_poles=np.ones((2, 2))), ValueError, "'initial_poles' must be a 1-D array."),
    (dict(frequencies=[1.0, 2.0, np.nan, 4, 5, 6, 7, 8]), ValueError, "'frequencies' must contain only finite values."),
    (dict(frequencies=[1.0, 2.0, 3, 4, 5, 6, 7, np.inf]), ValueError, "'frequencies' must contain only finite values."),
    (dict(data=np.full((2, 8), complex(1, np.nan))), ValueError, "'data' must contain only finite values."),
    (dict(initial_poles=[-1 + 1j, complex(np.inf, 1)]), ValueError, "'initial_poles' must contain only finite values."),
    (dict(initial_poles=[complex(-1, np.nan)], real=True), ValueError,
     "'initial_poles' must contain only finite values."),
    (dict(frequencies=np.ones(8, complex)), TypeError,
     "Cannot cast array data from dtype('complex128') to dtype('float64') according to the rule 'safe'"),
    (dict(initial_poles=np.array(["a"])), TypeError,
     "Cannot cast array data from dtype('<U1') to dtype('complex128') according to the rule 'safe'"),
    (dict(frequencies=np.linspace(1.0, 2.0, 2), data=np.ones((1, 2)), initial_poles=[-1 + 1j]),
     RuntimeError, "Vector fitting failed."),
    (dict(frequencies=np.linspace(1.0, 2.0, 2), data=np.ones((1, 2))),
     RuntimeError, "Vector fitting failed to produce a result."),
    (dict(rms_error_tolerance=np.inf), RuntimeError, "Vector fitting failed to produce a result."),
    (dict(rms_error_tolerance=np.nan), RuntimeError, "Vector fitting failed to produce a result."),
])
def test_errors(override, exception, message):
    with pytest.raises(exception) as info:
        ext._vector_fit(**{**GOOD, **override})
    assert type(info.value) is exception and str(info.value) == message


def test_non_finite_error_counts_as_a_failed_fit():
    # Finite data whose squared norm overflows: every fit ends with a NaN error.
    data = 1e160 * np.exp(1j * F)[None, :]
    with pytest.raises(RuntimeError, match="^Vector fitting failed.$"):
        ext._vector_fit(F, data, initial_poles=[-1 + 2j])
    with pytest.raises(RuntimeError, match="^Vector fitting failed to produce a result.$"):
        ext._vector_fit(F, data)


def test_huge_pole_counts_are_bounded_by_the_samples():
    f = np.linspace(1.0, 3.0, 12)
    data = noise((1, 12), 11)
    capped = ext._vector_fit(f, data, real=True, rms_error_tolerance=0.0, max_poles=2**31 - 1)
    exact = ext._vector_fit(f, data, real=True, rms_error_tolerance=0.0, max_poles=10)  # 12 samples admit 10
    for a, b in zip(capped, exact):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(RuntimeError, match="^Vector fitting failed to produce a result.$"):
        ext._vector_fit(f, data, min_poles=2**31 - 1, max_poles=2**31 - 1)
    many = -1 - 1j * np.arange(1, 2_000_001, dtype=float)
    with pytest.raises(RuntimeError, match="^Vector fitting failed.$"):
        ext._vector_fit(f, data, initial_poles=many, real=True)


def test_references_are_released():
    f = np.linspace(1.0, 6.0, 24)
    data = noise((2, 24), 12)
    poles = np.array([-1 + 3j, -1 - 3j])
    assert_no_leaks(lambda: ext._vector_fit(f, data, initial_poles=poles, real=True), f, data, poles, rounds=50)
    assert_no_leaks(lambda: ext._vector_fit(f, data, max_poles=2), f, data, rounds=50)

    def failing(**kwargs):
        def call():
            with pytest.raises((ValueError, TypeError, RuntimeError)):
                ext._vector_fit(**{"frequencies": f, "data": data, **kwargs})
        return call

    assert_no_leaks(failing(initial_poles=np.ones((1, 1))), f, data)
    assert_no_leaks(failing(data=data[:, :5]), f, data)
    assert_no_leaks(failing(initial_poles=np.array(["x"])), f, data)
    assert_no_leaks(failing(rms_error_tolerance=np.inf), f, data)
    assert_no_leaks(failing(frequencies=f[:2], data=data[:, :2], initial_poles=poles), f, data, poles)
