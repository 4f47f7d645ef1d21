"""EME S-matrix engine against plain numpy references, single-threaded.

Run by hand with the project's environment:

    .venv/bin/python benchmarks/bench_eme.py

The numpy references are timed once, in this process (numpy's BLAS on one
thread, its own choice of kernels). The engine is then timed in one child
process per CPU path: OpenBLAS's own choice for this CPU ("auto") and each
kernel set the CPU can run, forced with OPENBLAS_CORETYPE. (The variable
would force numpy's OpenBLAS too, which is why the references are not timed
in the children.) Every case prints the reference's time, and per path the
engine's time and the ratio reference / engine (above 1: the engine is
faster); the stacking cases also say whether the engine is at least twice
as fast.
"""

import json
import os
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

import quelvox_extras.extension as ext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from eme_reference import interface_smatrix  # noqa: E402  (numpy assembly plus lstsq)

C_0 = 2.99792458e14


def best_time(fn, repeat=5, min_time=0.2):
    fn()  # warm-up
    best = float("inf")
    for _ in range(repeat):
        count, start = 0, time.perf_counter()
        while True:
            fn()
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / count)
    return best


def report(name, engine, reference):
    print(f"{name:58s} engine {engine * 1e3:9.2f} ms   numpy {reference * 1e3:9.2f} ms   "
          f"ratio {reference / engine:5.2f}x")


# --- numpy references --------------------------------------------------------

def np_star(A, B):
    A11, A12, A21, A22 = A
    B11, B12, B21, B22 = B
    eye = np.eye(A22.shape[-1])
    Q = np.linalg.inv(eye - B11 @ A22)
    P = np.linalg.inv(eye - A22 @ B11)
    T1, T2 = A12 @ Q, B21 @ P
    return A11 + T1 @ B11 @ A21, T1 @ B12, T2 @ A21, B22 + T2 @ A22 @ B12


def np_junction(A, B):
    _, _, A21, A22 = A
    B11, B12, _, _ = B
    eye = np.eye(A22.shape[-1])
    Q = np.linalg.inv(eye - B11 @ A22)
    P = np.linalg.inv(eye - A22 @ B11)
    A1, B2 = P @ A21, Q @ B12
    return A1, B11 @ A1, A22 @ B2, B2


def np_port(nf, nm, port):
    eye = np.broadcast_to(np.eye(nm, dtype=complex), (nf, nm, nm)).copy()
    zero = np.zeros((nf, nm, nm), complex)
    return zero, eye, eye.copy(), zero.copy()


def np_stack_full(cells, ifaces):
    nf, n1 = cells[0][0].shape[:2]
    s = np_port(nf, n1, 1)
    for k, cell in enumerate(cells):
        s = np_star(s, cell)
        if k < len(ifaces):
            s = np_star(s, ifaces[k])
    return np_star(s, np_port(nf, cells[-1][3].shape[1], 2))


def np_stack_with_coefficients(cells, ifaces):
    nf, n1 = cells[0][0].shape[:2]
    p2 = np_port(nf, cells[-1][3].shape[1], 2)
    elements = [e for k, c in enumerate(cells) for e in ([c, ifaces[k]] if k < len(ifaces) else [c])]
    suffix = [p2]
    for e in reversed(elements):
        suffix.append(np_star(e, suffix[-1]))
    n = len(cells)
    left = np_port(nf, n1, 1)
    coefficients = []
    for k in range(n):
        A1, _, A2, _ = np_junction(left, suffix[2 * n - 1 - 2 * k])
        left = np_star(left, cells[k])
        _, B1, _, B2 = np_junction(left, suffix[2 * n - 2 - 2 * k])
        coefficients.append((A1, B1, A2, B2))
        if k < n - 1:
            left = np_star(left, ifaces[k])
    return np_star(left, p2), coefficients


# --- inputs ------------------------------------------------------------------

def random_smatrix(rng, nf, n1, n2, reflection=0.2):
    def block(r, c, scale):
        return scale * (rng.standard_normal((nf, r, c)) + 1j * rng.standard_normal((nf, r, c))) / np.sqrt(2 * max(r, c))

    eye12 = np.eye(n1, n2)
    return (block(n1, n1, reflection), eye12 + block(n1, n2, 0.3), eye12.T + block(n2, n1, 0.3),
            block(n2, n2, reflection))


def device(rng, ncells, nf, n):
    freqs = np.linspace(1.9e14, 2.1e14, nf)
    cells = []
    for _ in range(ncells):
        neff = 1.5 + rng.random((nf, n)) + 1e-3j * rng.random((nf, n))
        cells.append(ext._eme_compute_cell_smatrix(neff, 0.7, freqs))
    ifaces = [random_smatrix(rng, nf, n, n, 0.05) for _ in range(ncells - 1)]
    return cells, ifaces


def memory_mib(field):
    """VmRSS or VmHWM (peak) of this process, in MiB; VmHWM starts afresh at
    exec, unlike getrusage's maximum, which a child inherits."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(field)


def peak_memory_child():
    """Measures, in this fresh process, the peak memory of one
    _eme_stack_full_with_coefficients call above what its inputs use."""
    rng = np.random.default_rng(3)
    cells, ifaces = device(rng, 50, 10, 100)
    before = memory_mib("VmRSS")
    result = ext._eme_stack_full_with_coefficients(cells, ifaces, None, None)
    peak = memory_mib("VmHWM")
    size = sum(a.nbytes for a in result[0]) + sum(a.nbytes for c in result[1] for a in c)
    print(f"{size / 2**20:.1f} {peak - before:.1f}")


def np_overlap(E1u, E1v, H2v, H2u, dS_uv, dS_vu):
    return 0.5 * (E1u * dS_uv) @ H2v.transpose(0, 2, 1) - 0.5 * (E1v * dS_vu) @ H2u.transpose(0, 2, 1)


def np_in_basis(S, O1, O2):
    S11, S12, S21, S22 = S
    m1 = ~np.isnan(np.diagonal(S11, axis1=2, axis2=3)).any(axis=0)  # (nsw, nm1)
    m2 = ~np.isnan(np.diagonal(S22, axis1=2, axis2=3)).any(axis=0)

    def masked(block, rows, cols):
        return np.where(rows[None, :, :, None] & cols[None, :, None, :], block, 0)

    P1 = np.where(m1[None, :, None, :], O1[:, None], 0)
    P2 = np.where(m2[None, :, None, :], O2[:, None], 0)
    T1, T2 = P1.transpose(0, 1, 3, 2), P2.transpose(0, 1, 3, 2)
    return (P1 @ masked(S11, m1, m1) @ T1, P1 @ masked(S12, m1, m2) @ T2, P2 @ masked(S21, m2, m1) @ T1,
            P2 @ masked(S22, m2, m2) @ T2)


# Kernel sets of OpenBLAS with the CPU flags they need, baseline first.
CORE_TYPES = [
    ("Prescott", {"sse3"}),
    ("Sandybridge", {"avx"}),
    ("Haswell", {"avx2", "fma"}),
    ("SkylakeX", {"avx512f", "avx512dq", "avx512vl", "avx512bw", "avx512cd"}),
]

TARGETS = {"_eme_stack_smatrices": 2.0, "_eme_stack_full ": 2.0}


def cpu_paths():
    flags = set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    if "pni" in flags:
        flags.add("sse3")
    return ["auto"] + [name for name, needed in CORE_TYPES if needed <= flags]


def cases():
    """(name, engine call, numpy reference, repeat), the same in every process."""
    rng = np.random.default_rng(1)
    out = []
    nf, nm, P = 10, 100, 50_000
    field = lambda: rng.standard_normal((nf, nm, P)) + 1j * rng.standard_normal((nf, nm, P))  # noqa: E731
    E1u, E1v, H2v, H2u = field(), field(), field(), field()
    dS_uv, dS_vu = rng.random(P), rng.random(P)
    out.append((f"_eme_compute_overlap nf={nf} nm={nm} P={P}",
                lambda: ext._eme_compute_overlap(E1u, E1v, H2v, H2u, dS_uv, dS_vu),
                lambda: np_overlap(E1u, E1v, H2v, H2u, dS_uv, dS_vu), 3))

    nf, nm = 20, 50
    R = 4 * nm
    O = [rng.standard_normal((nf, nm, nm)) + 1j * rng.standard_normal((nf, nm, nm)) + 3 * np.eye(nm)
         for _ in range(4)]
    flux = np.ones((nf, nm), complex)
    W = rng.standard_normal((nf, R, R)) + 1j * rng.standard_normal((nf, R, R)) + 10 * np.eye(R)
    blocks = [np.ascontiguousarray(b) for b in np.split(W, [nm, 2 * nm, 3 * nm], axis=2)]
    out.append((f"_eme_compute_interface_smatrix nf={nf} nm={nm} (lstsq)",
                lambda: ext._eme_compute_interface_smatrix(None, nm, nm, *O, flux, flux, 0, None, *blocks),
                lambda: interface_smatrix(*O, blocks), 5))

    nf, nsw, nm, new = 20, 10, 50, 40
    S = [rng.standard_normal((nf, nsw, nm, nm)) + 1j * rng.standard_normal((nf, nsw, nm, nm)) for _ in range(4)]
    S[0][3, 2, 5, 5] = np.nan
    O1 = rng.standard_normal((nf, new, nm)) + 1j * rng.standard_normal((nf, new, nm))
    O2 = rng.standard_normal((nf, new, nm)) + 1j * rng.standard_normal((nf, new, nm))
    out.append((f"_eme_smatrix_in_basis nf={nf} sweeps={nsw} {nm}->{new} modes",
                lambda: ext._eme_smatrix_in_basis(*S, O1, O2), lambda: np_in_basis(S, O1, O2), 5))

    for nf, n in ((20, 100), (4, 200)):
        A, B = random_smatrix(rng, nf, n, n), random_smatrix(rng, nf, n, n)
        out.append((f"_eme_stack_smatrices nf={nf} n={n}", lambda A=A, B=B: ext._eme_stack_smatrices(*A, *B),
                    lambda A=A, B=B: np_star(A, B), 5))

    cells, ifaces = device(rng, 50, 10, 100)
    out.append(("_eme_stack_full 50 cells nf=10 n=100", lambda: ext._eme_stack_full(cells, ifaces, None, None),
                lambda: np_stack_full(cells, ifaces), 3))
    out.append(("_eme_stack_full_with_coefficients 50 cells nf=10 n=100",
                lambda: ext._eme_stack_full_with_coefficients(cells, ifaces, None, None),
                lambda: np_stack_with_coefficients(cells, ifaces), 3))
    return out


def same(got, want, atol):
    if isinstance(got, (tuple, list)):
        return len(got) == len(want) and all(same(g, w, atol) for g, w in zip(got, want))
    return np.allclose(got, want, rtol=1e-10, atol=atol, equal_nan=True)


def engine_child():
    """Times the engine on every case (run with the CPU path forced)."""
    times = {}
    with threadpool_limits(1):
        for name, engine, reference, repeat in cases():
            assert same(engine(), reference(), 1e-8), name
            times[name] = best_time(engine, repeat=repeat)
    # numpy's OpenBLAS is the scipy build; the other one is the extension's.
    arch = [i.get("architecture") for i in threadpool_info()
            if i["internal_api"] == "openblas" and "scipy_openblas" not in i["filepath"]]
    print(json.dumps({"architecture": arch[0] if arch else "?", "times": times}))


def main():
    with threadpool_limits(1):
        blas = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
        print(f"BLAS libraries in this process (numpy's is the scipy_openblas build): {blas}")
        reference = {name: best_time(ref, repeat=repeat) for name, _, ref, repeat in cases()}
    paths = cpu_paths()
    engine = {}
    for path in paths:
        env = dict(os.environ)
        env.pop("OPENBLAS_CORETYPE", None)
        if path != "auto":
            env["OPENBLAS_CORETYPE"] = path
        out = subprocess.run([sys.executable, __file__, "--engine"], capture_output=True, text=True, check=True,
                             env=env)
        engine[path] = json.loads(out.stdout.strip().splitlines()[-1])
    print("engine paths: " + ", ".join(f"{p} ({engine[p]['architecture']} kernels)" for p in paths))
    print(f"{'case':58s} {'numpy ms':>9}" + "".join(f" {p + ' ms':>15} {'ratio':>6}" for p in paths))
    for name in reference:
        line = f"{name:58s} {reference[name] * 1e3:9.2f}"
        for p in paths:
            t = engine[p]["times"][name]
            line += f" {t * 1e3:15.2f} {reference[name] / t:5.2f}x"
        print(line)
    for name in reference:
        for prefix, target in TARGETS.items():
            if not name.startswith(prefix):
                continue
            verdicts = []
            for p in paths:
                ratio = reference[name] / engine[p]["times"][name]
                verdicts.append(f"{p} {ratio:.2f}x " + ("met" if ratio >= target else
                                                        f"short by {target / ratio:.2f}x"))
            print(f"target >= {target:.0f}x numpy, {name}: " + "; ".join(verdicts))

    out = subprocess.run([sys.executable, __file__, "--peak-memory"], capture_output=True, text=True, check=True)
    size, peak = map(float, out.stdout.split())
    print(f"_eme_stack_full_with_coefficients peak memory {peak:.0f} MiB for {size:.0f} MiB of results "
          f"({peak / size:.2f}x)")


if __name__ == "__main__":
    if "--peak-memory" in sys.argv:
        peak_memory_child()
    elif "--engine" in sys.argv:
        engine_child()
    else:
        main()
