"""End-to-end timings of `_kalvorn._gencoeffs`, single thread as the driver
sets it: wall time, peak memory and cells per second for four scenes (a
sphere, a poly-slab ring, an 80k-triangle mesh, a PEC box with edge
correction), sub-pixel schemes 0, 1 and 2, one and four frequencies, on n^3
grids over a 1 um cube.

Side by side in the same run:
- a plain numpy reference of the sphere job (fill fractions supersampled on a
  sub-grid, normals from the centre, the same polarized averaging formula),
  with its time and its agreement with ours;
- when Debian's python3-meep is installed (run with the system Python), an
  established FDTD package's sub-pixel-averaged structure set-up
  (`Simulation.init_sim`) of the same sphere on the same grid, with the
  ratio of its time to ours.

Run by hand:
  .venv/bin/python benchmarks/bench_gencoeffs.py [--sizes 100 200] [--schemes 0 1 2]
      [--scenes sphere ring mesh pec] [--freqs 1 4] [--no-meep]
Grids of 200^3 and more are split into four subdomains along x so that the
four-frequency tensors of one subdomain fit in memory.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

# The peak resident size of the child itself (VmHWM starts afresh at exec).
CHILD = """
import json, sys, time
from quelvox_extras import _kalvorn
start = time.perf_counter()
_kalvorn._gencoeffs(*sys.argv[1:5], int(sys.argv[5]))
seconds = time.perf_counter() - start
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"seconds": seconds, "peak_mib": peak / 1024}))
"""

MEEP_CHILD = """
import os, sys, time
os.environ["OMP_NUM_THREADS"] = "1"
import meep as mp
n = int(sys.argv[1])
mp.verbosity(0)
sim = mp.Simulation(cell_size=mp.Vector3(1, 1, 1), resolution=n, eps_averaging=True,
                    geometry=[mp.Sphere(radius=0.35, center=mp.Vector3(), material=mp.Medium(epsilon=4))])
start = time.perf_counter()
sim.init_sim()
print("init_sim seconds", time.perf_counter() - start)
"""

SPHERE_RADIUS, SPHERE_EPS = 0.35, 4.0


def medium(name, eps):
    return {"type": "Medium", "name": name, "permittivity": eps, "conductivity": 0.0, "poles": [[], [], []]}


def circle(radius, count):
    t = 2 * np.pi * np.arange(count) / count
    return [[float(radius * np.cos(a)), float(radius * np.sin(a))] for a in t]


def torus_triangles(major, minor, nu, nv):
    """A closed torus of 2 nu nv triangles, outward winding."""
    u = 2 * np.pi * np.arange(nu) / nu
    v = 2 * np.pi * np.arange(nv) / nv
    uu, vv = np.meshgrid(u, v, indexing="ij")
    points = np.stack([(major + minor * np.cos(vv)) * np.cos(uu), (major + minor * np.cos(vv)) * np.sin(uu),
                       minor * np.sin(vv)], axis=-1)
    i, j = np.meshgrid(np.arange(nu), np.arange(nv), indexing="ij")
    a, b = points[i, j], points[(i + 1) % nu, j]
    c, d = points[(i + 1) % nu, (j + 1) % nv], points[i, (j + 1) % nv]
    triangles = np.concatenate([np.stack([a, b, c], axis=-2), np.stack([a, c, d], axis=-2)]).reshape(-1, 3, 3)
    return triangles.round(7).tolist()


def scene(name, ring_vertices=256):
    """(structures, media, edge correction) of a benchmark scene in [-0.5, 0.5]^3."""
    entry = {"name": name, "str_index": 0, "mat_index": 0}
    if name == "sphere":
        entry.update(type="Sphere", x_cent=0.0, y_cent=0.0, z_cent=0.0, radius=SPHERE_RADIUS)
        return [entry], [medium("glass", SPHERE_EPS)], False
    if name == "ring":
        slab = {"type": "PolySlab", "axis": "z", "z_cent": 0.0, "z_size": 0.22, "sidewall_angle": 0.15}
        entry.update(type="ClipOperation", operation="difference",
                     operand_a=dict(slab, vertices=circle(0.35, ring_vertices)),
                     operand_b=dict(slab, vertices=circle(0.2, ring_vertices)))
        return [entry], [medium("silicon", 12.0)], False
    if name == "mesh":
        entry.update(type="TriangleMesh", vectors=torus_triangles(0.27, 0.13, 200, 200))  # 80 000 triangles
        return [entry], [medium("polymer", 2.5)], False
    if name == "pec":
        entry.update(type="Box", x_cent=0.0, y_cent=0.0, z_cent=0.0, x_span=0.6, y_span=0.4, z_span=0.5)
        return [entry], [{"type": "PEC", "name": "pec"}], True
    raise ValueError(name)


def specification(structures, media, edge_correction):
    return {
        "version": "2.13.0", "run_time": 1e-12, "shutoff": 1e-5, "courant": 0.99, "courant_scaling": 1.0,
        "time_step": 1e-17, "total_time_steps": 100, "fixed_angle_axis": 0, "symmetry": [0, 0, 0],
        "fixed_angle_dir": [0, 0, 1], "fixed_angle_center": [0, 0, 0], "periodic_boundary": [False] * 3,
        "simulation_bounds": [[-0.5] * 3, [0.5] * 3],
        "subpixel_method": {
            "dielectric": {"type": "PolarizedAveraging"}, "metal": {"type": "Staircasing"},
            "pec": {"type": "PECConformal", "edge_singularity_correction": edge_correction},
            "pmc": {"type": "Staircasing"},
            "lossy_metal": {"type": "SurfaceImpedance", "edge_singularity_correction": False}},
        "medium_list": media, "struct_list": structures, "sources": [], "internal_absorbers": [],
        "monitor_list": [],
    }


def write_job(directory, name, n, nfreq, ring_vertices=256):
    structures, media, edges = scene(name, ring_vertices)
    paths = [os.path.join(directory, f) for f in ("spec.json", "input.h5", "freqs.h5", "out.h5")]
    with open(paths[0], "w") as f:
        json.dump(specification(structures, media, edges), f)
    parts = 4 if n >= 200 else 1
    cuts = np.linspace(0, n, parts + 1).astype(int)
    with h5py.File(paths[1], "w") as f:
        for axis in "xyz":
            f[f"grid/{axis}"] = np.linspace(-0.5, 0.5, n + 1, dtype=np.float32)
        for p in range(parts):
            f[f"subdomains/part{p}/span_inds"] = np.array([cuts[p], cuts[p + 1], 0, n, 0, n], dtype=np.int32)
    with h5py.File(paths[2], "w") as f:
        f["frequency/freqs"] = np.linspace(1.8e14, 2.2e14, nfreq, dtype=np.float32)
    return paths, parts


def run_job(paths, scheme):
    # numpy's BLAS threads (numpy comes with the package) would only spin.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", CHILD, *paths, str(scheme)], capture_output=True, text=True,
                            env=env)
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    return json.loads(result.stdout.strip().splitlines()[-1])


def read_diagonal(path):
    with h5py.File(path, "r") as f:
        parts = [f[name]["eps"][0] for name in sorted(f)]
    eps = np.concatenate(parts, axis=0)
    return eps[..., [0, 4, 8]].real


def numpy_sphere(n, samples=8):
    """Polarized averaging of the sphere with supersampled fill fractions over
    the same averaging volume as the engine's: for a component along c, the
    double pyramid with apexes half a cell away along c over the cell-sized
    square across it, sampled on `samples`^3 points of the cube around it."""
    h = 1.0 / n
    nodes = -0.5 + h * np.arange(n)
    offsets = (np.arange(samples) + 0.5) / samples - 0.5  # in cells
    out = np.ones((n, n, n, 3))
    for c in range(3):
        shift = np.zeros(3)
        shift[c] = 0.5 * h
        t = [offsets] * 3
        grids = np.meshgrid(*t, indexing="ij")
        across = np.maximum(np.abs(grids[(c + 1) % 3]), np.abs(grids[(c + 2) % 3]))
        weight = (across <= 0.5 - np.abs(grids[c])).astype(float)  # (sx, sy, sz)
        weight /= weight.sum()
        for i in range(n):  # one x plane at a time keeps memory small
            x = nodes[i] + shift[0] + h * offsets
            y = nodes[:, None] + shift[1] + h * offsets[None, :]
            z = nodes[:, None] + shift[2] + h * offsets[None, :]
            inside = (x[:, None, None, None, None] ** 2 + y[None, :, :, None, None] ** 2
                      + z[None, None, None, :, :] ** 2) <= SPHERE_RADIUS**2  # (sx, ny, sy, nz, sz)
            fill = np.einsum("aibjc,abc->ij", inside, weight)
            px, py, pz = nodes[i] + shift[0], nodes[:, None] + shift[1], nodes[None, :] + shift[2]
            radius = np.sqrt(px**2 + py**2 + pz**2)
            n2 = ((px, py, pz)[c] / np.maximum(radius, 1e-12)) ** 2
            arithmetic = fill * SPHERE_EPS + (1 - fill)
            harmonic = 1 / (fill / SPHERE_EPS + (1 - fill))
            out[i, :, :, c] = n2 * harmonic + (1 - n2) * arithmetic
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 200])
    parser.add_argument("--schemes", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--scenes", nargs="+", default=["sphere", "ring", "mesh", "pec"])
    parser.add_argument("--freqs", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--no-meep", action="store_true")
    args = parser.parse_args()

    ours = {}
    print(f"{'scene':<7} {'n':>4} {'subd':>4} {'scheme':>6} {'freqs':>5} {'seconds':>9} {'peak MiB':>9} {'cells/s':>12}")
    for n in args.sizes:
        for name in args.scenes:
            for scheme in args.schemes:
                for nfreq in args.freqs:
                    directory = tempfile.mkdtemp(prefix="bench_gencoeffs_")
                    try:
                        paths, parts = write_job(directory, name, n, nfreq)
                        stats = run_job(paths, scheme)
                        if name == "sphere" and nfreq == 1:
                            ours[(n, scheme)] = (stats["seconds"], read_diagonal(paths[3]) if n <= 100 else None)
                    finally:
                        shutil.rmtree(directory)
                    print(f"{name:<7} {n:>4} {parts:>4} {scheme:>6} {nfreq:>5} {stats['seconds']:>9.2f} "
                          f"{stats['peak_mib']:>9.0f} {n**3 / stats['seconds']:>12,.0f}", flush=True)

    print("\nnumpy reference of the sphere (averaging volume supersampled on 8^3 points, polarized formula):")
    for n in args.sizes:
        if n > 100 or (n, min(args.schemes)) not in ours:
            continue
        start = time.perf_counter()
        reference = numpy_sphere(n)
        seconds = time.perf_counter() - start
        for scheme in args.schemes:
            ours_seconds, diagonal = ours[(n, scheme)]
            mixed = np.abs(reference - 1) > 1e-9
            mixed &= np.abs(reference - SPHERE_EPS) > 1e-9
            error = np.abs(diagonal - reference)[mixed]
            print(f"  n {n}: numpy {seconds:7.2f} s, scheme {scheme} {ours_seconds:6.2f} s, numpy/ours "
                  f"{seconds / ours_seconds:6.1f}x; {mixed.sum()} mixed components differ by {error.mean():.3f} "
                  f"on average, {error.max():.3f} at most (the reference's own sampling error included)")

    meep_python = "/usr/bin/python3"
    if args.no_meep:
        return
    probe = subprocess.run([meep_python, "-c", "import meep"], capture_output=True)
    if probe.returncode != 0:
        print("\nmeep: python3-meep is not installed for the system Python; comparison skipped")
        return
    print("\nmeep (python3-meep, system Python, one thread): init_sim of the same sphere, eps_averaging on")
    for n in args.sizes:
        if n > 100 or (n, 0) not in ours and (n, 1) not in ours:
            continue
        result = subprocess.run([meep_python, "-c", MEEP_CHILD, str(n)], capture_output=True, text=True,
                                env=dict(os.environ, OMP_NUM_THREADS="1"))
        if result.returncode != 0:
            print(f"  n {n}: meep failed: {result.stderr.strip()[-200:]}")
            continue
        meep_seconds = next(float(line.split()[-1]) for line in result.stdout.splitlines()
                            if line.startswith("init_sim seconds"))
        for scheme in args.schemes:
            if (n, scheme) in ours:
                ratio = meep_seconds / ours[(n, scheme)][0]
                print(f"  n {n}: meep {meep_seconds:7.2f} s, scheme {scheme} {ours[(n, scheme)][0]:6.2f} s, "
                      f"meep/ours {ratio:6.1f}x (target >= 20x)")


if __name__ == "__main__":
    main()
