"""Vector fitting: quelvox_extras' _vector_fit against scikit-rf's VectorFitting.

Both fit the same synthetic real-coefficient network (conjugate pole pairs
-0.02 w +- j w spread over 1.5-19 GHz, random residues, a constant term,
samples on 1-20 GHz) with the same pole count and the same starting poles,
with OpenBLAS pinned to one thread. A little complex noise (1e-6 of the
responses' RMS) is added: both fits then end on the same noise floor rather
than at rounding level, where which of two exact fits comes out lower is
chance. scikit-rf runs to its own convergence test; _vector_fit is then
asked for the RMS error that scikit-rf reached (its rms_error_tolerance).
Printed per case: the time and the RMS error reached by each (both measured
here from the returned models), and the speed ratio.

scikit-rf is needed for this benchmark only:
    .venv/bin/python -m pip install scikit-rf
Run by hand from the repository root:
    .venv/bin/python benchmarks/bench_vectorfit.py [--quick]
"""

import argparse
import sys
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

import quelvox_extras.extension as ext

try:
    import skrf
    from skrf.vectorFitting import VectorFitting
except ImportError:
    sys.exit("scikit-rf is missing: install it with `.venv/bin/python -m pip install scikit-rf`")

# (responses, samples, poles); responses must be a square number (an n-port).
CASES = [(16, 1000, 20), (100, 1000, 20), (100, 10000, 50)]
QUICK_CASES = [(16, 1000, 20), (100, 1000, 20)]


NOISE = 1e-6


def network(n_responses, n_samples, n_poles, seed=1):
    """Samples of H_e(f) = sum_k r_ek / (s - p_k) + c_e with s = -j 2 pi f,
    the sign of s that _vector_fit uses, plus noise."""
    rng = np.random.default_rng(seed)
    f = np.linspace(1e9, 20e9, n_samples)
    w0 = 2 * np.pi * np.linspace(1.5e9, 19e9, n_poles // 2)
    upper = -0.02 * w0 + 1j * w0
    poles = np.concatenate([upper, upper.conj()])
    r = (rng.standard_normal((n_responses, n_poles // 2))
         + 1j * rng.standard_normal((n_responses, n_poles // 2))) * (0.05 * w0)
    residues = np.concatenate([r, r.conj()], axis=1)
    c = rng.standard_normal(n_responses)
    s = -2j * np.pi * f
    h = residues @ (1.0 / (s[None, :] - poles[:, None])) + c[:, None]
    scale = np.sqrt(np.mean(np.abs(h) ** 2))
    h += NOISE * scale * (rng.standard_normal(h.shape) + 1j * rng.standard_normal(h.shape)) / np.sqrt(2)
    return f, h


def starting_poles(n_poles):
    w = 2 * np.pi * np.linspace(1e9, 20e9, n_poles // 2)
    upper = -0.01 * w + 1j * w
    return upper


def rms_of(h, model):
    return float(np.sqrt(np.mean(np.abs(h - model) ** 2)))


def run_skrf(f, h, upper):
    n_ports = int(round(np.sqrt(h.shape[0])))
    # scikit-rf uses s = +j w: it fits the conjugated responses.
    s_params = h.conj().T.reshape(len(f), n_ports, n_ports)
    nw = skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=s_params)
    vf = VectorFitting(nw)
    vf.poles = upper.copy()
    start = time.perf_counter()
    vf.vector_fit(init_pole_spacing="custom", fit_constant=True, fit_proportional=False, enforce_dc=False)
    elapsed = time.perf_counter() - start
    model = np.array([vf.get_model_response(i, j, freqs=f)
                      for i in range(n_ports) for j in range(n_ports)]).conj()
    return elapsed, rms_of(h, model)


def run_quelvox(f, h, upper, tolerance):
    poles = np.concatenate([upper, upper.conj()])
    start = time.perf_counter()
    p, res, fs, rms = ext._vector_fit(f, h, initial_poles=poles, real=True, feedthrough=True,
                                      rms_error_tolerance=tolerance)
    elapsed = time.perf_counter() - start
    s = -1j * f * fs
    model = res[:, :-1] @ (1.0 / (s[None, :] - p[:, None])) + res[:, -1:]
    return elapsed, rms_of(h, model), rms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="skip the largest case")
    args = parser.parse_args()
    with threadpool_limits(limits=1, user_api="blas"):
        blas = [(i["internal_api"], i.get("architecture"), i["num_threads"])
                for i in threadpool_info() if i["user_api"] == "blas"]
        print(f"scikit-rf {skrf.__version__}, numpy {np.__version__}, BLAS {blas}")
        print(f"{'responses':>9} {'samples':>7} {'poles':>5} | {'scikit-rf s':>11} {'rms':>9} | "
              f"{'quelvox s':>9} {'rms':>9} | {'speed-up':>8}")
        for n_responses, n_samples, n_poles in (QUICK_CASES if args.quick else CASES):
            f, h = network(n_responses, n_samples, n_poles)
            upper = starting_poles(n_poles)
            t_sk, rms_sk = run_skrf(f, h, upper)
            t_q, rms_q, rms_reported = run_quelvox(f, h, upper, rms_sk)
            assert abs(rms_q - rms_reported) <= 1e-9 * rms_q, (rms_q, rms_reported)
            print(f"{n_responses:>9} {n_samples:>7} {n_poles:>5} | {t_sk:>11.3f} {rms_sk:>9.2e} | "
                  f"{t_q:>9.3f} {rms_q:>9.2e} | {t_sk / t_q:>7.1f}x", flush=True)


if __name__ == "__main__":
    main()
