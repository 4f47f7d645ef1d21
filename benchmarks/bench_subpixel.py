"""Sub-pixel engine timings against plain numpy / h5py references.

Build the C++ part first (it is built only with QUELVOX_NATIVE=ON):
    cmake -S . -B build/bench -G Ninja -DQUELVOX_NATIVE=ON -DPython_EXECUTABLE=$PWD/.venv/bin/python
    cmake --build build/bench -j8 --target bench_subpixel
then run: .venv/bin/python benchmarks/bench_subpixel.py [paint] [write] [kernel]

All runs are single-threaded, as the coefficient driver runs its passes.
- paint: structure-grid painting of a sphere (radius 0.35), a 64-gon poly-slab
  ring (the difference of two 64-gons) and a 10^5-triangle mesh sphere on
  100^3 and 200^3 grids of the unit cube, against the same doubled-grid mask
  computed with numpy broadcasting (the mesh against the analytic sphere).
- write: the "eps" and "mu" datasets of a 200^3 grid with 4 frequencies,
  against h5py writing arrays of the same size.
- kernel: the 11-point stencil kernel per interface component, analytic
  (scheme 1) and sampled (scheme 2), against a numpy Monte Carlo estimate of
  the same double pyramids with 30 points each (sphere only).
"""

import os
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "bench", "benchmarks", "bench_subpixel")


def run_native(section):
    if not os.path.exists(BINARY):
        sys.exit(f"build {BINARY} first (see the module docstring)")
    out = subprocess.run([BINARY, section], check=True, capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines()]


def best_of(fn, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def doubled_axis(n):
    """Coordinates of the doubled indexes 0 .. 2n + 1 of the unit interval."""
    lines = np.arange(n + 1, dtype=np.float32) / np.float32(n)
    centres = np.empty(n + 1, dtype=np.float32)
    centres[0] = lines[0] - (lines[n] * 0.5 - lines[n - 1] * 0.5)
    centres[1:] = lines[:-1] * 0.5 + lines[1:] * 0.5
    axis = np.empty(2 * n + 2)
    axis[0::2], axis[1::2] = lines, centres
    return axis


def numpy_sphere(n):
    a = doubled_axis(n) - 0.5
    return (a[:, None, None] ** 2 + a[None, :, None] ** 2 + a[None, None, :] ** 2) <= 0.35**2


def numpy_ring(n):
    a = doubled_axis(n)
    x, y = np.meshgrid(a, a, indexing="ij")
    inside = []
    for radius in (0.4, 0.25):
        angles = 2 * np.pi * np.arange(64) / 64
        vx, vy = 0.5 + radius * np.cos(angles), 0.5 + radius * np.sin(angles)
        wx, wy = np.roll(vx, -1), np.roll(vy, -1)
        crossing = np.zeros(x.shape, dtype=bool)
        for ax, ay, bx, by in zip(vx, vy, wx, wy):
            straddles = (ay > y) != (by > y)
            with np.errstate(divide="ignore", invalid="ignore"):
                at = ax + (y - ay) * (bx - ax) / (by - ay)
            crossing ^= straddles & (x < at)
        inside.append(crossing)
    section = inside[0] & ~inside[1]
    slab = (a >= 0.35) & (a <= 0.65)
    return section[:, :, None] & slab[None, None, :]


def paint():
    print("Painting onto the doubled structure grid (ns per doubled-grid point visited by painting)")
    references = {}
    for shape, points, visited, seconds, n, grid_bytes, painted in (
        (r[1], int(r[4]), float(r[5]), float(r[3]), int(r[2]), int(r[6]), int(r[7])) for r in run_native("paint")
    ):
        key = ("ring" if shape == "ring" else "sphere", n)
        if key not in references:
            reference = numpy_ring if shape == "ring" else numpy_sphere
            references[key] = best_of(lambda: reference(n), repeat=1 if n == 200 else 3)
        ref_seconds, mask = references[key]
        print(
            f"  {shape:<6} {n}^3  native {seconds:7.3f} s = {seconds / visited * 1e9:7.1f} ns/point "
            f"({seconds / n**3 * 1e9:7.1f} ns/cell)   numpy mask {ref_seconds:7.3f} s   "
            f"numpy/native {ref_seconds / seconds:6.2f}x   painted {painted} vs numpy {int(mask.sum())}"
        )
        print(
            f"         grid memory {grid_bytes / n**3:5.1f} B/cell; low-memory rule "
            f"{4 * (2 * n + 4) ** 3 / n**3:5.1f} B/cell"
        )


def write():
    print("Writing eps and mu of a 200^3 grid with 4 frequencies")
    native = run_native("write")
    _, n, nf, seconds, size = native[0]
    n, nf, seconds, size = int(n), int(nf), float(seconds), float(size)
    _, _, tensor_bytes, rule_bytes = native[1]
    array = np.zeros((nf, n, n, n, 9), np.complex64)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "reference.h5")

        def reference():
            with h5py.File(path, "w") as f:
                f["sub/eps"] = array
                f["sub/mu"] = array

        ref_seconds, _ = best_of(reference, repeat=1)
    print(
        f"  native {seconds:7.2f} s = {size / seconds / 1e6:7.1f} MB/s   h5py {ref_seconds:7.2f} s = "
        f"{size / ref_seconds / 1e6:7.1f} MB/s   h5py/native {ref_seconds / seconds:5.2f}x"
    )
    print(f"  memory per cell and frequency: CellTensors {tensor_bytes} B; low-memory rule {rule_bytes} B")


def kernel():
    print("Stencil kernel per interface component (11 points, Ex stencils cut by the surface, 100^3 grid)")
    rows = run_native("kernel")
    for _, shape, mode, micro, contains, normals, count, share in rows:
        print(
            f"  {shape:<6} {mode:<8} {float(micro):9.2f} us   contains {float(contains):6.1f}   "
            f"normal queries {float(normals):6.1f} per component   ({count} components, mean share {share})"
        )
    # numpy: 30 points per double pyramid of every cut Ex stencil of the sphere.
    n, h = 100, 0.01
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    centres = np.stack([(i + 0.5) * h, j * h, k * h], axis=-1).reshape(-1, 3)
    distance = np.linalg.norm(centres - 0.5, axis=1) - 0.35
    cut = centres[np.abs(distance) < 0.75 * h]
    rng = np.random.default_rng(0)

    def reference():
        u = rng.random((cut.shape[0], 30, 3)) * 2 - 1
        keep = np.abs(u[..., 0]) + np.maximum(np.abs(u[..., 1]), np.abs(u[..., 2])) <= 1
        points = cut[:, None, :] + u * (h / 2)
        inside = np.linalg.norm(points - 0.5, axis=2) <= 0.35
        return (inside & keep).sum(axis=1) / np.maximum(keep.sum(axis=1), 1)

    ref_seconds, _ = best_of(reference)
    print(f"  numpy Monte Carlo (sphere, 30 points): {ref_seconds / cut.shape[0] * 1e6:9.2f} us per component")


if __name__ == "__main__":
    sections = sys.argv[1:] or ["paint", "write", "kernel"]
    for name in sections:
        {"paint": paint, "write": write, "kernel": kernel}[name]()
