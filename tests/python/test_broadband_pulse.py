import copy
import math
import pickle
import sys

import numpy as np
import pytest

import quelvox_extras
import quelvox_extras.extension as ext
from quelvox_extras import BroadbandPulse
from kalvorn_jobs import run_child
from refcheck import assert_no_leaks

DBL_MAX = sys.float_info.max


def components(pulse):
    return pulse.__reduce__()[1][0]


def derived(f0, fw, offset, dc_free):
    """tau, time centre and peak frequency of one component."""
    tau = 1 / (2 * np.pi * fw)
    delay = tau * np.sqrt(1 - f0**2 / fw**2) if dc_free and fw > f0 else 0.0
    fp = (f0 + np.sqrt(4 * fw**2 + f0**2)) / 2 if dc_free else f0
    return tau, tau * offset + delay, fp


def numpy_amp_time(state, t):
    """The sum of the components, written from the pulse formulas."""
    total = np.zeros(t.shape, complex)
    for f0, fw, amp, phase, offset, dc_free in state:
        tau, tc, fp = derived(f0, fw, offset, dc_free)
        z = amp * np.exp(-0.5 * ((t - tc) / tau) ** 2) * np.exp(1j * (phase - 2 * np.pi * f0 * t))
        total += z * ((t - tc) / tau**2 + 2j * np.pi * f0) / (2 * np.pi * fp) if dc_free else 1j * z
    return total


def numpy_amp_freq(state, f):
    total = np.zeros(f.shape, complex)
    for f0, fw, amp, phase, offset, dc_free in state:
        tau, tc, fp = derived(f0, fw, offset, dc_free)
        s = 1j * amp / fw * np.exp(-0.5 * ((f - f0) / fw) ** 2) * np.exp(1j * (phase + 2 * np.pi * (f - f0) * tc))
        total += s * f / (2 * np.pi * fp) if dc_free else s
    return total


@pytest.fixture(scope="module")
def wide():
    return BroadbandPulse(1e14, 2e15)


def test_type_identity_and_docstrings():
    assert quelvox_extras.BroadbandPulse is ext.BroadbandPulse
    assert BroadbandPulse.__name__ == "BroadbandPulse"
    assert BroadbandPulse.__module__ == "quelvox_extras"
    assert BroadbandPulse.__doc__ == "BroadbandPulse objects"
    assert BroadbandPulse.amp_time.__doc__ == "Calculate amplitude at given time"
    assert BroadbandPulse.amp_freq.__doc__ == "Calculate amplitude at given frequency"
    assert BroadbandPulse.frequency_range.__doc__ == "Get frequency range"
    assert BroadbandPulse.end_time.__doc__ == "Get end time"
    assert BroadbandPulse.__reduce__.__doc__ == "Support pickling via __reduce__"
    assert ext._reconstruct_broadband_pulse.__doc__ == "Reconstruct a BroadbandPulse from pickled state."


def test_one_component_tiling():
    (f0, fw, amp, phase, offset, dc_free), = components(BroadbandPulse(1e14, 3e14))
    assert f0 == pytest.approx(1.558006e14, abs=1e8)
    assert fw == pytest.approx(8.970179e13, abs=1e7)
    assert (amp, dc_free) == (1.0, 1)
    assert phase == pytest.approx(0.0, abs=1e-12)
    assert offset == pytest.approx(7.24254, abs=1e-5)


def test_two_component_tiling(wide):
    low, high = components(wide)
    assert low[0] == 0.0
    assert low[2] == pytest.approx(2.2574, abs=1e-4)
    assert high[2] == 1.0
    centres = [derived(c[0], c[1], c[4], c[5])[1] for c in (low, high)]
    assert centres[0] == pytest.approx(centres[1], rel=1e-12)


def test_keyword_arguments_shape_the_pulse():
    pulse = BroadbandPulse(fmax=3e14, fmin=1e14, minRelAmp=0.2, amp=2.0, phase=0.5, offset=8.0)
    state = components(pulse)
    assert all(c[2] == 2.0 for c in state)
    t = np.linspace(0, pulse.end_time(4.0), 50)
    np.testing.assert_allclose(pulse.amp_time(t), numpy_amp_time(state, t), rtol=1e-11, atol=1e-11)


@pytest.mark.parametrize("value, ok", [(0.05, False), (0.5, False), (math.nan, False), (0.0, False),
                                       (0.0501, True), (0.4999, True)])
def test_min_rel_amp_bounds(value, ok):
    if ok:
        assert len(components(BroadbandPulse(1e14, 3e14, minRelAmp=value))) >= 1
    else:
        with pytest.raises(ValueError, match=r"^minRelAmp must be in the range \(0\.05, 0\.5\)\.$"):
            BroadbandPulse(1e14, 3e14, minRelAmp=value)


def test_evaluation_matches_numpy_formulas(wide):
    state = components(wide)
    t = np.linspace(-1e-15, wide.end_time(5.0), 2001)
    f = np.linspace(0, 3e15, 1001)
    np.testing.assert_allclose(wide.amp_time(t), numpy_amp_time(state, t), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(wide.amp_freq(f), numpy_amp_freq(state, f), rtol=1e-10, atol=1e-25)
    assert wide.amp_freq(0.0) == 0j


def test_scalars_and_arrays_agree(wide):
    t = np.linspace(0, wide.end_time(4.0), 7)
    values = wide.amp_time(t)
    assert values.dtype == np.complex128 and values.shape == (7,)
    for k in range(7):
        scalar = wide.amp_time(float(t[k]))
        assert type(scalar) is complex and scalar == values[k]
    assert wide.amp_time(np.float32(1e-14)) == wide.amp_time(float(np.float32(1e-14)))
    assert wide.amp_freq(3) == wide.amp_freq(3.0)


def test_array_dtypes_layouts_and_byte_order(wide):
    t = np.linspace(0, wide.end_time(4.0), 40)
    expected = wide.amp_time(t)
    np.testing.assert_array_equal(wide.amp_time(t.astype(">f8")), expected)
    np.testing.assert_array_equal(wide.amp_time(t.astype(">f8")[::3]), expected[::3])
    np.testing.assert_array_equal(wide.amp_time(t[1::2]), expected[1::2])
    column = np.asfortranarray(np.stack([t, t], axis=1))[:, 1]
    np.testing.assert_array_equal(wide.amp_time(column), expected)
    np.testing.assert_array_equal(wide.amp_freq(np.arange(5, dtype=np.int32) * 10**8),
                                  wide.amp_freq(np.arange(5) * 1e8))
    np.testing.assert_array_equal(wide.amp_freq(np.arange(5, dtype=np.uint64) * 10**14),
                                  wide.amp_freq(np.arange(5) * 1e14))
    np.testing.assert_array_equal(wide.amp_time(np.array([True, False])), wide.amp_time(np.array([1.0, 0.0])))
    np.testing.assert_array_equal(wide.amp_time(t.astype(np.float32)), wide.amp_time(t.astype(np.float32).astype(float)))
    assert wide.amp_time(np.empty(0)).shape == (0,)


@pytest.mark.parametrize(
    "arg, error, message",
    [
        (np.zeros((2, 3)), ValueError, "Input array must be 1-dimensional"),
        (np.array(1.0), ValueError, "Input array must be 1-dimensional"),
        (np.array(["2020-01-01"], dtype="datetime64[D]"), TypeError, "Input array must contain numeric data"),
        (np.array([1.0, None]), TypeError, "Input array must contain numeric data"),
        (np.array(["a"]), TypeError, "Input array must contain numeric data"),
        (np.array([1j, 2j]), TypeError, "Cannot convert array to double"),
        (np.zeros(3, np.longdouble), TypeError, "Cannot convert array to double"),
        (np.zeros((3, 4))[:, 1:3], ValueError, None),  # numpy's own error
        ("1.0", TypeError, None),
        ([1.0, 2.0], TypeError, None),
    ],
)
def test_evaluation_argument_errors(wide, arg, error, message):
    for method in (wide.amp_time, wide.amp_freq):
        with pytest.raises(error) as info:
            method(arg)
        if message is not None:
            assert str(info.value) == message


def test_methods_take_positional_arguments_only(wide):
    with pytest.raises(TypeError):
        wide.amp_time(t=1.0)
    with pytest.raises(TypeError):
        wide.frequency_range(width=4.0)
    with pytest.raises(TypeError):
        wide.end_time()
    with pytest.raises(TypeError):
        wide.amp_freq()
    with pytest.raises(TypeError):
        BroadbandPulse(1e14)
    with pytest.raises(TypeError):
        BroadbandPulse(1e14, 3e14, bogus=1)
    assert wide.frequency_range() == wide.frequency_range(4.0)


def test_frequency_range_and_end_time(wide):
    low, high = wide.frequency_range(4.0)
    assert 0 <= low < 1e14 and high > 2e15
    # The range's edges are where the widest component falls to exp(-8).
    assert abs(wide.amp_freq(high)) < abs(wide.amp_freq(2e15))
    assert wide.end_time(6.0) > wide.end_time(4.0) > 0


def test_pickle_round_trip_is_exact(wide):
    for pulse in (wide, BroadbandPulse(2e14, 7e14, minRelAmp=0.1, amp=3.0, phase=1.0, offset=6.0)):
        for restored in (pickle.loads(pickle.dumps(pulse)), copy.deepcopy(pulse)):
            assert type(restored) is BroadbandPulse
            assert components(restored) == components(pulse)
            t = np.linspace(0, pulse.end_time(4.0), 101)
            np.testing.assert_array_equal(restored.amp_time(t), pulse.amp_time(t))
            np.testing.assert_array_equal(restored.amp_freq(t * 1e29), pulse.amp_freq(t * 1e29))
            assert restored.frequency_range(3.0) == pulse.frequency_range(3.0)
            assert restored.end_time(4.0) == pulse.end_time(4.0)


def test_empty_pulses():
    for pulse in (BroadbandPulse(3e14, 1e14), ext._reconstruct_broadband_pulse([]),
                  ext._reconstruct_broadband_pulse(())):
        assert components(pulse) == []
        assert pulse.frequency_range() == (DBL_MAX, 0.0)
        assert pulse.end_time(2.0) == 0.0 and pulse.end_time(-5.0) == 0.0
        assert pulse.amp_time(1e-14) == 0j
        np.testing.assert_array_equal(pulse.amp_freq(np.array([1e14, 2e14])), [0j, 0j])


def test_zero_amplitude_is_a_zero_pulse(wide):
    zero = BroadbandPulse(1e14, 2e15, amp=0)
    state, unit = components(zero), components(wide)
    assert len(state) == len(unit)
    assert all(c[2] == 0.0 for c in state)
    assert [c[:2] + c[3:] for c in state] == [c[:2] + c[3:] for c in unit]
    t = np.linspace(0, wide.end_time(4.0), 50)
    np.testing.assert_array_equal(zero.amp_time(t), np.zeros(50, complex))
    np.testing.assert_array_equal(zero.amp_freq(t * 1e29), np.zeros(50, complex))
    # The band is that of the shape (the unit pulse rescales its components).
    assert zero.frequency_range() == pytest.approx(wide.frequency_range(), rel=1e-12)
    (one,) = components(BroadbandPulse(1e14, 3e14, amp=0))
    assert one[2] == 0.0 and all(math.isfinite(v) for v in one)


def test_reconstruct_takes_state_as_given():
    state = [(2e14, 1e14, 1.5, 0.25, 5.0, 0), (1e14, 2e14, 2.0, 0.0, 6.0, 7)]
    pulse = ext._reconstruct_broadband_pulse(state)
    assert components(pulse) == state
    t = np.linspace(0, 1e-13, 30)
    np.testing.assert_allclose(pulse.amp_time(t), numpy_amp_time(state, t), rtol=1e-11, atol=1e-14)
    # A plain pulse's range is f0 -+ width * fw, cut at 0; it ends tau*(offset+width) after 0.
    plain = ext._reconstruct_broadband_pulse(state[:1])
    assert plain.frequency_range(3.0) == (0.0, 5e14)
    assert plain.end_time(2.0) == pytest.approx(7 / (2 * math.pi * 1e14), rel=1e-15)
    nested = ext._reconstruct_broadband_pulse([np.array([2e14, 1e14, 1.5, 0.25, 5.0, 0.0])[:5].tolist() + [np.int64(1)]])
    assert components(nested)[0][5] == 1


@pytest.mark.parametrize(
    "state, error, message",
    [
        (5, TypeError, "Expected a sequence of GaussianPulse tuples"),
        ({"a": 1}, TypeError, "Expected a sequence of GaussianPulse tuples"),
        ([(1.0, 2.0, 3.0, 4.0, 5.0)], ValueError, "Each pulse must be a 6-tuple"),
        ([(1.0,) * 7], ValueError, "Each pulse must be a 6-tuple"),
        ([(1.0, 2.0, 3.0, 4.0, 5.0, 0), 3], ValueError, "Each pulse must be a 6-tuple"),
        ([(1.0, "x", 3.0, 4.0, 5.0, 0)], TypeError, None),
        ([(1.0, 2.0, 3.0, 4.0, 5.0, 1.5)], TypeError, None),
        ([(1.0, 2.0, 3.0, 4.0, 5.0, -1)], OverflowError, None),
        ([(1.0, 2.0, 3.0, 4.0, 5.0, 2**32)], OverflowError, None),
    ],
)
def test_reconstruct_errors(state, error, message):
    with pytest.raises(error) as info:
        ext._reconstruct_broadband_pulse(state)
    if message is not None:
        assert str(info.value) == message


def test_reconstruct_is_positional_only():
    with pytest.raises(TypeError):
        ext._reconstruct_broadband_pulse(state=[])
    assert components(ext._reconstruct_broadband_pulse([(1.0, 2.0, 3.0, 4.0, 5.0, 4294967295)]))[0][5] == 4294967295


class TaggedPulse(BroadbandPulse):
    pass


class SlottedPulse(BroadbandPulse):
    __slots__ = ("label",)


@pytest.mark.parametrize("restore", [lambda p: pickle.loads(pickle.dumps(p)), copy.deepcopy, copy.copy],
                         ids=["pickle", "deepcopy", "copy"])
def test_subclass_instances_keep_type_and_state(restore):
    pulse = TaggedPulse(1e14, 3e14)
    assert type(pulse) is TaggedPulse
    pulse.tag = ["kept"]
    assert components(pulse) == components(BroadbandPulse(1e14, 3e14))
    restored = restore(pulse)
    assert type(restored) is TaggedPulse and restored.tag == ["kept"]
    assert components(restored) == components(pulse)
    bare = restore(TaggedPulse(1e14, 3e14))
    assert type(bare) is TaggedPulse and vars(bare) == {}

    slotted = SlottedPulse(2e14, 5e14)
    slotted.label = "slot"
    again = restore(slotted)
    assert type(again) is SlottedPulse and again.label == "slot"
    assert again.frequency_range() == slotted.frequency_range()


def test_reconstruct_into_a_given_type():
    state = [(2e14, 1e14, 1.5, 0.25, 5.0, 0)]
    assert type(ext._reconstruct_broadband_pulse(state, TaggedPulse)) is TaggedPulse
    assert type(ext._reconstruct_broadband_pulse(state, BroadbandPulse)) is BroadbandPulse
    # A plain pulse keeps the two-item form.
    assert len(BroadbandPulse(1e14, 3e14).__reduce__()) == 2
    for wrong in (int, 5, None):
        with pytest.raises(TypeError, match="Expected a BroadbandPulse type"):
            ext._reconstruct_broadband_pulse(state, wrong)


_HUGE_STATE = """
import resource, sys
import quelvox_extras.extension as ext
# Well below what storage sized from the claimed length would take.
pages = int(open("/proc/self/statm").read().split()[0])
limit = pages * resource.getpagesize() + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

class Endless:
    def __len__(self):
        return 2**62

    def __getitem__(self, k):
        if k < 3:
            return (1e14, 1e14, 1.0, 0.0, 5.0, 0)
        raise IndexError("out of items")

for state in (range(2**62), range(10**8), Endless()):
    try:
        ext._reconstruct_broadband_pulse(state)
    except Exception as error:
        print(type(error).__name__, error)
"""


def test_huge_claimed_length_fails_at_the_items_not_the_allocator():
    result = run_child(_HUGE_STATE)
    assert result.status == 0, result.stderr
    assert result.stdout.splitlines() == ["ValueError Each pulse must be a 6-tuple"] * 2 + ["IndexError out of items"]


def test_methods_release_every_reference(wide):
    t = np.linspace(0, 1e-13, 64)
    strided = np.linspace(0, 1e-13, 128)[::2]
    state = components(wide)
    assert_no_leaks(lambda: BroadbandPulse(1e14, 2e15))
    assert_no_leaks(lambda: (wide.amp_time(t), wide.amp_freq(strided), wide.amp_time(1e-14)), t, strided)
    assert_no_leaks(lambda: (wide.frequency_range(), wide.end_time(3.0)))
    assert_no_leaks(lambda: pickle.loads(pickle.dumps(wide)))
    assert_no_leaks(lambda: ext._reconstruct_broadband_pulse(state), state)
    tagged = TaggedPulse(1e14, 3e14)
    tagged.tag = "kept"
    assert_no_leaks(lambda: (pickle.loads(pickle.dumps(tagged)), ext._reconstruct_broadband_pulse(state, TaggedPulse)),
                    tagged, TaggedPulse)
    bad_arrays = [np.zeros((2, 2)), np.array([1j]), np.array([None, 1.0])[::2], np.zeros((3, 3))[:, 1:]]
    bad_states = [[(1.0, 2.0)], [(1.0, 2.0, 3.0, 4.0, 5.0, -1)], [(1.0, 2.0, 3.0, "x", 5.0, 0)]]

    def failing():
        # try/except rather than pytest.raises, whose bookkeeping allocates.
        calls = [lambda arg=arg: wide.amp_time(arg) for arg in bad_arrays + ["x"]]
        calls += [lambda s=s: ext._reconstruct_broadband_pulse(s) for s in bad_states]
        calls += [lambda: BroadbandPulse(1e14, 2e15, minRelAmp=0.9), lambda: ext._reconstruct_broadband_pulse(5),
                  lambda: ext._reconstruct_broadband_pulse(state, int)]
        for call in calls:
            try:
                call()
            except (TypeError, ValueError, OverflowError):
                continue
            raise AssertionError("no error raised")

    assert_no_leaks(failing, *bad_arrays, *bad_states)
