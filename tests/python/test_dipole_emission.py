import numpy as np
import pytest

import quelvox_extras.extension as ext
from refcheck import assert_no_leaks

K = np.pi**2 / (4 * 2.99792458e14**2)
reduce = ext._dipole_emission_monitor_reduce


def make_case(index=7, nf=5, seed=0, dtype=np.complex128):
    rng = np.random.default_rng(seed)
    e = (rng.standard_normal((index, 3, nf)) + 1j * rng.standard_normal((index, 3, nf))).astype(dtype)
    freqs = np.linspace(1e14, 3e14, nf)
    weights = rng.uniform(0, 2, index)
    return e, freqs, weights


def reference(e, freqs, cos_theta, n_bg, weights, stored, source_amplitude):
    """float64 reduction written from the definition."""
    g = n_bg**2 / source_amplitude**2 * K * cos_theta * freqs**4
    power = np.abs(e.astype(np.complex128)) ** 2
    w = weights if weights.ndim == 2 else np.repeat(weights[:, None], 3, axis=1)
    return np.einsum("jak,ja->ak", power, w) * g, power[np.asarray(stored, dtype=np.int64)] * g


def test_docstring():
    lines = reduce.__doc__.splitlines()
    assert lines[:4] == [
        "_dipole_emission_monitor_reduce(e_fields, frequencies, cos_theta, n_bg, position_weights, "
        "store_position_indexes, use_double_precision=False, source_amplitude=None)",
        "---",
        "",
        "Reduce point-cloud electric-field samples from one dipole-emission monitor.",
    ]
    assert lines[5:8] == ["Parameters", "----------", "e_fields : ndarray complex64 or complex128, shape (index, dipole_axis, f)"]
    assert lines[20:22] == [
        "    Reciprocal TFSF source-time amplitude. Its squared field scaling is divided out in the",
        "    per-dipole-moment reciprocity normalization.",
    ]
    assert lines[-3:] == [
        "tuple of ndarray",
        "    ``(radiation_intensity, radiation_intensity_at_positions)`` with shapes",
        "    ``(dipole_axis, f)`` and ``(stored_index, dipole_axis, f)``.",
    ]
    assert len(lines) == 30 and reduce.__doc__.endswith("``.\n")


@pytest.mark.parametrize("double, dtype", [(True, np.float64), (False, np.float32)])
def test_single_point_example(double, dtype):
    e = np.zeros((1, 3, 1), np.complex128)
    e[0, 0, 0] = 1
    total, at = reduce(e, np.array([1e14]), 1.0, 1.0, np.ones(1), np.array([0]), double, 1.0)
    expected = (1e28 * 2.7453539725247784e-29) * 1e28
    assert total.dtype == dtype and at.dtype == dtype
    assert total.shape == (3, 1) and at.shape == (1, 3, 1)
    assert total[0, 0] == dtype(expected) and total[1, 0] == 0 and total[2, 0] == 0
    assert at[0, 0, 0] == dtype(expected)
    assert expected == pytest.approx(2.745353972524778e27, rel=1e-15)


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("per_axis", [False, True])
def test_matches_reference(dtype, per_axis):
    e, freqs, weights = make_case(dtype=dtype)
    if per_axis:
        weights = np.stack([weights, 2 * weights, np.zeros_like(weights)], axis=1)
    stored = np.array([3, 0, 3, 6])
    total, at = reduce(e, freqs, 0.7, 1.3, weights, stored, True, 0.5)
    ref_total, ref_at = reference(e, freqs, 0.7, 1.3, weights, stored, 0.5)
    np.testing.assert_allclose(total, ref_total, rtol=1e-13)
    np.testing.assert_allclose(at, ref_at, rtol=1e-13)
    np.testing.assert_array_equal(at[0], at[2])
    if per_axis:
        assert not total[2].any()


def test_scaling_laws():
    e, freqs, weights = make_case()
    base = reduce(e, freqs, 0.8, 1.0, weights, [1, 2], True, 1.0)
    for args, factor in [((0.8, 2.0, 1.0, freqs), 4), ((0.8, 1.0, 2.0, freqs), 0.25), ((0.8, 1.0, 1.0, 2 * freqs), 16),
                         ((0.4, 1.0, 1.0, freqs), 0.5)]:
        cos_theta, n_bg, amplitude, f = args
        scaled = reduce(e, f, cos_theta, n_bg, weights, [1, 2], True, amplitude)
        for got, want in zip(scaled, base):
            np.testing.assert_allclose(got, want * factor, rtol=1e-14)


def test_complex64_is_widened_exactly():
    e, freqs, weights = make_case(dtype=np.complex64)
    for double in (False, True):
        narrow = reduce(e, freqs, 1.0, 1.0, weights, [0], double, 1.0)
        wide = reduce(e.astype(np.complex128), freqs, 1.0, 1.0, weights, [0], double, 1.0)
        for got, want in zip(narrow, wide):
            np.testing.assert_array_equal(got, want)


def test_float32_sums_are_rounded_after_every_addition():
    e, freqs, weights = make_case(index=3000, nf=4, seed=3)
    total32, at32 = reduce(e, freqs, 1.0, 1.5, weights, [5], False, 1.0)
    total64, _ = reduce(e, freqs, 1.0, 1.5, weights, [5], True, 1.0)
    g = (1.5 * 1.5) / (1.0 * 1.0) * 2.7453539725247784e-29 * 1.0
    g = freqs * freqs * g * (freqs * freqs)
    terms = (e.real.astype(np.float64) ** 2 + e.imag.astype(np.float64) ** 2) * g * weights[:, None, None]
    running = np.zeros((3, 4), np.float32)
    for term in terms:  # rounded to float32 after each point, as the monitor sums do
        running = (running.astype(np.float64) + term).astype(np.float32)
    np.testing.assert_array_equal(total32, running)
    assert (total32 != total64.astype(np.float32)).any()
    np.testing.assert_allclose(total32, total64, rtol=1e-4)
    np.testing.assert_array_equal(at32[0], ((np.abs(e[5]) ** 2) * g).astype(np.float32))


@pytest.mark.parametrize("order", [">c16", ">c8"])
def test_byte_swapped_and_strided_fields_read_correctly(order):
    e, freqs, weights = make_case(dtype=np.complex128 if order == ">c16" else np.complex64)
    expected = reduce(e, freqs, 1.0, 1.0, weights, [2], True, 1.0)
    swapped = e.astype(order)
    for variant in (swapped, np.asfortranarray(swapped), e[:, :, ::-1][:, :, ::-1]):
        got = reduce(variant, freqs.astype(">f8"), 1.0, 1.0, weights.astype(">f8"), np.array([2], ">i8"), True, 1.0)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)


def test_weights_and_indexes_edge_values():
    e, freqs, weights = make_case()
    weights[2] = 0.0
    total, at = reduce(e, freqs, 1.0, 1.0, weights, np.array([], np.int64), True, 1.0)
    assert at.shape == (0, 3, 5)
    np.testing.assert_allclose(total, reference(e, freqs, 1.0, 1.0, weights, [], 1.0)[0], rtol=1e-13)
    _, at = reduce(e, freqs, 1.0, 1.0, weights, [], source_amplitude=1.0)
    assert at.shape == (0, 3, 5) and at.dtype == np.float32
    # Python lists convert like arrays.
    got = reduce(e.tolist(), freqs.tolist(), 1, 1, weights.tolist(), [1], True, 1.0)
    np.testing.assert_array_equal(got[0], reduce(e, freqs, 1.0, 1.0, weights, [1], True, 1.0)[0])


E, F, W = make_case(index=4, nf=2)
OK = dict(e_fields=E, frequencies=F, cos_theta=1.0, n_bg=1.0, position_weights=W, store_position_indexes=[0],
          source_amplitude=1.0)


@pytest.mark.parametrize(
    "override, error, message",
    [
        (dict(source_amplitude=None), TypeError, None),
        (dict(e_fields=np.zeros((4, 3, 2))), ValueError, "'e_fields' must be a complex64 or complex128 array."),
        (dict(e_fields=np.zeros((4, 3, 2), np.clongdouble)), ValueError,
         "'e_fields' must be a complex64 or complex128 array."),
        (dict(e_fields=np.zeros((12, 2), complex)), ValueError, "'e_fields' must have shape (index, dipole_axis, f)."),
        (dict(e_fields=np.zeros((0, 3, 4), complex)), ValueError, "'e_fields' index and f dimensions must be non-empty."),
        (dict(e_fields=np.zeros((4, 3, 0), complex)), ValueError, "'e_fields' index and f dimensions must be non-empty."),
        (dict(e_fields=np.zeros((5, 2, 4), complex)), ValueError, "'e_fields' must have three dipole_axis entries."),
        (dict(e_fields=object()), ValueError, "'e_fields' must be a complex64 or complex128 array."),
        (dict(frequencies=np.ones((1, 2)) * 1e14), ValueError, "'frequencies' must be a 1-D float64 array."),
        (dict(frequencies=np.ones(3) * 1e14), ValueError, "'frequencies' must have length 2."),
        (dict(frequencies=np.array([1e14, 0.0])), ValueError, "'frequencies' must contain only positive finite values."),
        (dict(frequencies=np.array([1e14, np.inf])), ValueError, "'frequencies' must contain only positive finite values."),
        (dict(frequencies=np.array([1e14, 2j])), TypeError, None),
        (dict(cos_theta=[0.5]), ValueError, "'cos_theta' must be a scalar."),
        (dict(cos_theta=0.0), ValueError, "'cos_theta' must contain only positive finite values."),
        (dict(cos_theta="x"), ValueError, None),
        (dict(n_bg=np.nan), ValueError, "'n_bg' must contain only positive finite values."),
        (dict(n_bg=np.ones(2)), ValueError, "'n_bg' must be a scalar."),
        (dict(source_amplitude=0.0), ValueError, "'source_amplitude' must be positive and finite."),
        (dict(source_amplitude=-1.0), ValueError, "'source_amplitude' must be positive and finite."),
        (dict(source_amplitude=np.inf), ValueError, "'source_amplitude' must be positive and finite."),
        (dict(position_weights=np.ones((4, 2))), ValueError,
         "'position_weights' must have shape (index,) or (index, dipole_axis)."),
        (dict(position_weights=np.ones(3)), ValueError,
         "'position_weights' must have shape (index,) or (index, dipole_axis)."),
        (dict(position_weights=np.array([1.0, -1e-300, 1.0, 1.0])), ValueError,
         "'position_weights' must contain only nonnegative finite values."),
        (dict(position_weights=np.array([1.0, np.nan, 1.0, 1.0])), ValueError,
         "'position_weights' must contain only nonnegative finite values."),
        (dict(store_position_indexes=np.zeros((1, 1), np.int64)), ValueError,
         "'store_position_indexes' must be a 1-D integer array."),
        (dict(store_position_indexes=[4]), ValueError, "'store_position_indexes' entries must be valid point indexes."),
        (dict(store_position_indexes=[-1]), ValueError, "'store_position_indexes' entries must be valid point indexes."),
        (dict(store_position_indexes=np.array([1.0])), TypeError, None),
    ],
)
def test_argument_errors(override, error, message):
    kwargs = {**OK, **override}
    if override.get("source_amplitude", 1.0) is None:
        del kwargs["source_amplitude"]
        kwargs["use_double_precision"] = True
        with pytest.raises(ValueError, match=r"^'source_amplitude' must be positive and finite\.$"):
            reduce(**kwargs)  # omitted: the NaN default fails the check
        kwargs["source_amplitude"] = None
    with pytest.raises(error) as info:
        reduce(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_releases_every_reference():
    stored = np.array([1, 1])
    assert_no_leaks(lambda: reduce(E, F, 1.0, 1.0, W, stored, False, 1.0), E, F, W, stored)
    swapped = E.astype(">c16")
    assert_no_leaks(lambda: reduce(swapped, F, 1.0, 1.0, W, stored, True, 1.0), swapped)
    bad = [dict(store_position_indexes=[9]), dict(position_weights=-W), dict(n_bg=0.0), dict(frequencies=F[:1]),
           dict(e_fields=E[:, :2]), dict(source_amplitude=0.0)]

    def failing():
        for override in bad:
            try:
                reduce(**{**OK, **override})
            except ValueError:
                continue
            raise AssertionError("no error raised")

    assert_no_leaks(failing, E, F, W)
