"""Timings of the small analyses against plain numpy references.

Run by hand: .venv/bin/python benchmarks/bench_analyses.py [courant] [pulse] [dipole]
Each section prints the native time, the reference time and their ratio,
and checks that both give the same answer.
"""

import sys
import time

import numpy as np

import quelvox_extras.extension as ext


def best_of(fn, repeat=5):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def report(label, native, reference):
    print(f"  {label:<44} native {native * 1e3:9.3f} ms   numpy {reference * 1e3:9.3f} ms   "
          f"numpy/native {reference / native:7.2f}x")


# --- relaxed Courant factor -------------------------------------------------

def numpy_small_cell_mask(widths, threshold):
    mask = threshold > widths
    n = widths.size
    edges = np.flatnonzero(np.diff(np.concatenate(([1], mask.view(np.int8), [1]))))
    starts, ends = edges[0::2], edges[1::2]  # unmasked runs [start, end)
    short = (ends - starts < 3) & ~((starts == 0) & (ends == n))
    for s, e in zip(starts[short], ends[short]):
        mask[s:e] = True
    return mask


def numpy_axis_threshold(widths, m1, m2):
    """The threshold search with one fresh mask per candidate."""
    a, b = 1 / m1**2, 1 / m2**2
    q = 1 / widths.min() ** 2 + a + b
    half = 0.5 * np.sqrt(q / (a + b))
    best, threshold = max(half, 1.0), (-1.0 if half > 1 else 0.0)
    values = np.unique(widths)
    lows, highs, i = [], [], 0
    while i < values.size:
        j = i + 1
        while j < values.size and (values[j] - values[i]) / values[i] < 0.01:
            j += 1
        lows.append(values[i])
        highs.append(values[j - 1])
        i = j
    for c in range(1, len(lows)):
        cand = (highs[c - 1] + lows[c]) * 0.5
        mask = numpy_small_cell_mask(widths, cand)
        if 1 + np.count_nonzero(mask[1:] != mask[:-1]) > 15 or mask.all():
            continue
        v = np.count_nonzero(~mask) / widths.size
        w = widths[~mask].min()
        e = np.sqrt(q / (1 / w**2 + a + b)) / (2 * (1 - v) + v)
        if e > best:
            best, threshold = e, cand
    return threshold, best


def graded_boundaries(n, fine):
    # Geometric grading from `fine` in the middle to unit cells at both ends:
    # every cell has its own width.
    s = np.abs(np.arange(n) - n / 2) / (n / 2)
    return np.concatenate(([0.0], np.cumsum(fine ** (1 - s))))


def numpy_relax_courant(axes):
    """One axis at a time, as the native search (the axes are alike here)."""
    widths = [np.diff(b) for b in axes]
    q = [1 / w.min() ** 2 for w in widths]
    threshold, _ = numpy_axis_threshold(widths[0], widths[1].min(), widths[2].min())
    if threshold == 0:
        return 1.0
    d = q[1] + q[2]
    if threshold > 0:
        w = widths[0][~numpy_small_cell_mask(widths[0], threshold)]
        d = 1 / w.min() ** 2 + q[1] + q[2]
    return np.sqrt(sum(q) / d)


def bench_courant():
    print("_relax_courant, the same graded axis on x, y and z (native time includes list conversion):")
    for n in (5_000, 50_000):
        for fine in (0.1, 0.001):
            axis = graded_boundaries(n, fine).tolist()
            native, factor = best_of(lambda: ext._relax_courant(axis, axis, axis, (True, True, True)))
            reference, expected = best_of(lambda: numpy_relax_courant([np.array(axis)] * 3), repeat=2)
            report(f"{n} cells per axis, widths {fine:g} .. 1", native, reference)
            assert abs(factor - expected) <= 1e-12 * expected, (factor, expected)
            print(f"    factor {factor:.6f} (numpy {expected:.6f})")


# --- BroadbandPulse.amp_time ----------------------------------------------

def numpy_amp_time(state, t):
    total = np.zeros(t.shape, complex)
    for f0, fw, amp, phase, offset, dc_free in state:
        tau = 0.5 / np.pi / fw
        delay = tau * np.sqrt(1 - f0**2 / fw**2) if dc_free and not fw <= f0 else 0.0
        tc = tau * offset + delay
        fp = (f0 + np.sqrt(4 * fw**2 + f0**2)) / 2 if dc_free else f0
        x = (t - tc) / tau
        z = (amp * np.exp(-0.5 * x * x)) * np.exp(1j * (phase - 2 * np.pi * f0 * t))
        if dc_free:
            total += z * (x / tau + 2j * np.pi * f0) / (2 * np.pi * fp)
        else:
            total += 1j * z
    return total


def bench_pulse():
    print("BroadbandPulse.amp_time over 10^6 samples:")
    t = None
    for fmin, fmax in ((1e14, 3e14), (1e14, 2e15), (1e13, 1e16)):
        pulse = ext.BroadbandPulse(fmin, fmax)
        state = pulse.__reduce__()[1][0]
        t = np.linspace(0, pulse.end_time(4.0), 1_000_000)
        native, values = best_of(lambda: pulse.amp_time(t))
        reference, expected = best_of(lambda: numpy_amp_time(state, t))
        report(f"band {fmin:.0e} .. {fmax:.0e} Hz, {len(state)} component(s)", native, reference)
        scale = np.abs(expected).max()
        assert np.abs(values - expected).max() <= 1e-9 * scale


# --- dipole-emission reduction --------------------------------------------

def numpy_dipole_reduce(e, freqs, weights, stored):
    g = 2.7453539725247784e-29 * freqs**4
    power = e.real**2 + e.imag**2
    total = np.einsum("jak,j->ak", power, weights.astype(np.float32)) * g
    return total.astype(np.float32), (power[stored] * g).astype(np.float32)


def bench_dipole():
    index, nf = 200_000, 100
    print(f"_dipole_emission_monitor_reduce, {index} points x 3 axes x {nf} frequencies, complex64 in, float32 out:")
    rng = np.random.default_rng(1)
    e = np.empty((index, 3, nf), np.complex64)
    e.real = rng.standard_normal((index, 3, nf), np.float32)
    e.imag = rng.standard_normal((index, 3, nf), np.float32)
    freqs = np.linspace(1e14, 3e14, nf)
    weights = rng.uniform(0, 1, index)
    stored = np.arange(0, index, 1000)
    native, (total, at) = best_of(lambda: ext._dipole_emission_monitor_reduce(
        e, freqs, 1.0, 1.0, weights, stored, False, 1.0))
    reference, (ref_total, ref_at) = best_of(lambda: numpy_dipole_reduce(e, freqs, weights, stored), repeat=3)
    report("reduction", native, reference)
    np.testing.assert_allclose(total, ref_total, rtol=1e-3)
    np.testing.assert_allclose(at, ref_at, rtol=1e-6)
    target = np.empty_like(e)
    copy, _ = best_of(lambda: np.copyto(target, e))
    gb = e.nbytes / 1e9
    print(f"    read bandwidth: native {gb / native:.1f} GB/s; a plain copy of the same "
          f"{gb:.2f} GB array reads at {gb / copy:.1f} GB/s ({copy * 1e3:.1f} ms)")


SECTIONS = {"courant": bench_courant, "pulse": bench_pulse, "dipole": bench_dipole}

if __name__ == "__main__":
    for name in sys.argv[1:] or SECTIONS:
        SECTIONS[name]()
