"""Assembly of the tensorial mode-solver operator against a plain scipy.sparse
assembly of the same operator from the same formulas.

Run by hand: .venv/bin/python benchmarks/bench_modesolver.py [200 500 1000 ...]
Each case runs in fresh processes (one for the native call, one for scipy,
which then also checks that both give the same CSR) so that the peak
resident memory of one does not hide the other's. Times are processor
seconds, the best of three runs up to 500 x 500 points. Peak memory is the
rise of the resident high-water mark during the first call, given as a
multiple of the bytes of the returned CSR arrays. The last lines compare
with the targets (at least 5x scipy with full tensors, peak at most 1.5x the
CSR). Neither side uses the BLAS, so the CPU path does not matter here.
"""

import json
import os
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

import quelvox_extras.extension as ext

TENSORS = ["diagonal", "full eps", "full eps+mu"]
WALLS = ["PEC", "PMC"]


def case_inputs(n, tensors, wall, seed=1):
    rng = np.random.default_rng(seed)
    nx = ny = n
    pmc = wall == "PMC"
    dls_x = rng.uniform(0.02, 0.05, nx)
    dls_y = rng.uniform(0.02, 0.05, ny)
    k0 = 2 * np.pi / 1.55
    d = [sp.csr_array(x / k0) for x in derivatives(dls_x, pmc, nx, dls_y, pmc, ny)]
    d = [(x.indptr.astype(np.int32), x.indices.astype(np.int32), x.data.astype(np.complex128)) for x in d]
    full = lambda scale, diag: scale * (rng.standard_normal((3, 3, nx * ny)) + 1j * rng.standard_normal(
        (3, 3, nx * ny))) + diag * np.eye(3)[:, :, None]
    diagonal = lambda value: value * np.eye(3, dtype=complex)[:, :, None].repeat(nx * ny, axis=2)
    eps = diagonal(2.25) if tensors == "diagonal" else full(0.3, 3.0)
    mu = full(0.2, 1.0) if tensors == "full eps+mu" else diagonal(1.0)
    return dict(eps=eps, mu=mu, dxf=d[0], dxb=d[1], dyf=d[2], dyb=d[3], dls_x=dls_x, dls_y=dls_y, Nx=nx, Ny=ny,
                pmc_xmin=pmc, pmc_ymin=pmc, backward=False)


def differences(dl, pmc):
    n = len(dl)
    main = -1 / dl
    if not pmc:
        main[0] = 0
    forward = sp.diags_array([main, 1 / dl[:-1]], offsets=[0, 1], shape=(n, n), format="csr")
    dual = np.r_[dl[:1], (dl[:-1] + dl[1:]) / 2]
    backward = -(sp.diags_array(1 / dual) @ forward.T @ sp.diags_array(dl))
    return forward, backward


def derivatives(dls_x, pmc_x, nx, dls_y, pmc_y, ny):
    fx, bx = differences(dls_x, pmc_x)
    fy, by = differences(dls_y, pmc_y)
    ix, iy = sp.eye_array(nx), sp.eye_array(ny)
    return [sp.kron(fx, iy), sp.kron(bx, iy), sp.kron(ix, fy), sp.kron(ix, by)]


# --- the reference assembly ---------------------------------------------------

def colocation_forward(count, pmc):
    if count == 1:
        return sp.eye_array(1)
    main = np.full(count, 0.5)
    if not pmc:
        main[0] = 0
    return sp.diags_array([main, np.full(count - 1, 0.5)], offsets=[0, 1])


def colocation_backward(dl, pmc):
    if len(dl) == 1:
        return sp.eye_array(1)
    s = dl[1:] + dl[:-1]
    main = np.r_[0.0 if pmc else 1.0, dl[:-1] / s]
    return sp.diags_array([main, dl[1:] / s], offsets=[0, -1])


def scipy_operator(eps, mu, dxf, dxb, dyf, dyb, dls_x, dls_y, Nx, Ny, pmc_xmin, pmc_ymin, backward):
    n = Nx * Ny
    dxf, dxb, dyf, dyb = (sp.csr_array((t[2], t[1], t[0]), shape=(n, n)) for t in (dxf, dxb, dyf, dyb))
    ix, iy = sp.eye_array(Nx), sp.eye_array(Ny)
    cxf = sp.kron(colocation_forward(Nx, pmc_xmin), iy, format="csr")
    cxb = sp.kron(colocation_backward(dls_x, pmc_xmin), iy, format="csr")
    cyf = sp.kron(ix, colocation_forward(Ny, pmc_ymin), format="csr")
    cyb = sp.kron(ix, colocation_backward(dls_y, pmc_ymin), format="csr")
    dual = lambda dl: np.r_[dl[:1], (dl[:-1] + dl[1:]) / 2]
    w0 = np.outer(dls_x, dual(dls_y)).ravel()
    w1 = np.outer(dual(dls_x), dls_y).ravel()
    w2 = np.outer(dual(dls_x), dual(dls_y)).ravel()
    w3 = np.outer(dls_x, dls_y).ravel()
    D = sp.diags_array
    rxb = D(1 / w0) @ cxb.T @ D(w2)
    ryb = D(1 / w1) @ cyb.T @ D(w2)
    rxf = D(1 / w1) @ cxf.T @ D(w3)
    ryf = D(1 / w0) @ cyf.T @ D(w3)
    e = [[D(eps[a, b]) for b in range(3)] for a in range(3)]
    m = [[D(mu[a, b]) for b in range(3)] for a in range(3)]
    exx, exy, exz, eyx, eyy, eyz, ezx, ezy = (e[a][b] for a, b in np.ndindex(3, 3) if (a, b) != (2, 2))
    mxx, mxy, mxz, myx, myy, myz, mzx, mzy = (m[a][b] for a, b in np.ndindex(3, 3) if (a, b) != (2, 2))
    iezz, imzz = D(1 / eps[2, 2]), D(1 / mu[2, 2])
    blocks = [
        [-dxf @ iezz @ ezx @ cxb - ryf @ myz @ imzz @ dyf,
         -dxf @ iezz @ ezy @ cyb + ryf @ myz @ imzz @ dxf,
         -dxf @ iezz @ dyb + ryf @ myx @ cxf - ryf @ myz @ imzz @ mzx @ cxf,
         dxf @ iezz @ dxb + myy - ryf @ myz @ imzz @ mzy @ cyf],
        [-dyf @ iezz @ ezx @ cxb + rxf @ mxz @ imzz @ dyf,
         -dyf @ iezz @ ezy @ cyb - rxf @ mxz @ imzz @ dxf,
         -dyf @ iezz @ dyb - mxx + rxf @ mxz @ imzz @ mzx @ cxf,
         dyf @ iezz @ dxb + rxf @ mxz @ imzz @ mzy @ cyf - rxf @ mxy @ cyf],
        [-dxb @ imzz @ dyf + ryb @ eyx @ cxb - ryb @ eyz @ iezz @ ezx @ cxb,
         dxb @ imzz @ dxf + eyy - ryb @ eyz @ iezz @ ezy @ cyb,
         -dxb @ imzz @ mzx @ cxf - ryb @ eyz @ iezz @ dyb,
         -dxb @ imzz @ mzy @ cyf + ryb @ eyz @ iezz @ dxb],
        [-dyb @ imzz @ dyf - exx + rxb @ exz @ iezz @ ezx @ cxb,
         dyb @ imzz @ dxf - rxb @ exy @ cyb + rxb @ exz @ iezz @ ezy @ cyb,
         -dyb @ imzz @ mzx @ cxf + rxb @ exz @ iezz @ dyb,
         -dyb @ imzz @ mzy @ cyf - rxb @ exz @ iezz @ dxb],
    ]
    a = sp.block_array(blocks, format="csr") * (1j if backward else -1j)
    keep = np.ones(4 * n, bool)
    if not pmc_xmin and Nx > 1:
        keep[n:n + Ny] = keep[2 * n:2 * n + Ny] = False
    if not pmc_ymin and Ny > 1:
        keep[0:n:Ny] = keep[3 * n::Ny] = False
    if not keep.all():
        a = a[keep][:, keep]
    return a


# --- measurement ------------------------------------------------------------------

def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def measured(fn, repeat):
    """Runs fn `repeat` times; the best processor time (the machine may be
    shared) and the rise of the resident high-water mark during the first run."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the high-water mark to the current resident size
    before = resident_kib("VmRSS")
    start = time.process_time()
    result = fn()
    best = time.process_time() - start
    peak = (resident_kib("VmHWM") - before) * 1024
    for _ in range(repeat - 1):
        start = time.process_time()
        fn()
        best = min(best, time.process_time() - start)
    return result, best, peak


def run_case(side, n, tensors, wall):
    args = case_inputs(n, tensors, wall)
    repeat = 3 if n <= 500 else 1
    if side == "native":
        result, seconds, peak = measured(lambda: ext._build_tensorial_matrix(**args), repeat)
        csr_bytes = sum(a.nbytes for a in result[:3])
        return dict(seconds=seconds, peak=peak, csr_bytes=csr_bytes, rows=len(result[0]) - 1,
                    stored=len(result[1]))
    reference, seconds, peak = measured(lambda: scipy_operator(**args), repeat)
    reference.sort_indices()
    ours = ext._build_tensorial_matrix(**args)
    ours = sp.csr_array((ours[2], ours[1], ours[0]), shape=reference.shape)
    difference = abs(ours - reference).max() / abs(ours).max()
    return dict(seconds=seconds, peak=peak, difference=float(difference))


def in_subprocess(side, n, tensors, wall):
    # One thread for scipy's BLAS too: processor times stay comparable.
    out = subprocess.run([sys.executable, __file__, "--case", side, str(n), tensors, wall], check=True,
                         capture_output=True, text=True,
                         env={**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"})
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(sizes):
    misses = []
    print(f"{'grid':>10} {'tensors':<12} {'wall':<4} {'native s':>9} {'scipy s':>9} {'ratio':>7} "
          f"{'us/point':>9} {'peak/CSR':>9} {'scipy peak/CSR':>15} {'CSR MB':>8} {'max rel diff':>13}")
    for n in sizes:
        for tensors in TENSORS:
            for wall in WALLS:
                native = in_subprocess("native", n, tensors, wall)
                scipy = in_subprocess("scipy", n, tensors, wall)
                csr = native["csr_bytes"]
                print(f"{n:>5}x{n:<4} {tensors:<12} {wall:<4} {native['seconds']:9.3f} {scipy['seconds']:9.3f} "
                      f"{scipy['seconds'] / native['seconds']:6.1f}x {native['seconds'] / n**2 * 1e6:9.3f} "
                      f"{native['peak'] / csr:9.2f} {scipy['peak'] / csr:15.2f} {csr / 1e6:8.1f} "
                      f"{scipy['difference']:13.1e}", flush=True)
                assert scipy["difference"] < 1e-13, "the native and scipy operators differ"
                ratio, peak = scipy["seconds"] / native["seconds"], native["peak"] / csr
                if tensors != "diagonal" and ratio < 5.0:
                    misses.append(f"{n}x{n} {tensors} {wall}: {ratio:.1f}x scipy (target 5x)")
                if peak > 1.5:
                    misses.append(f"{n}x{n} {tensors} {wall}: peak {peak:.2f}x the CSR (target 1.5x)")
    print("targets met" if not misses else "targets missed:\n  " + "\n  ".join(misses))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--case"]:
        side, n, tensors, wall = sys.argv[2:6]
        print(json.dumps(run_case(side, int(n), tensors, wall)))
    else:
        main([int(a) for a in sys.argv[1:]] or [200, 500, 1000])
