"""Example job: imports the extension, reports what it offers, and generates
sub-pixel averaged permittivities for a small photonic scene.

The scene: a silica substrate, a silicon ring (the difference of two
cylinders) next to a bus waveguide with sloped sidewalls, a dielectric sphere
above them and a PEC block, on a non-uniform grid split into two subdomains,
at three frequencies. The job runs through ``extension._gencoeffs``, which
hands it to the package's launcher (a child process running ``_kalvorn``).
It prints a summary and saves one slice of the averaged permittivity as a PNG
in examples/output/ (or the directory given as the first argument).
"""

import json
import os
import sys
import time

import h5py
import numpy as np

import quelvox_extras.extension as ext

SCHEME = 0  # analytic quadrature where interfaces are regular, sampled elsewhere
FREQUENCIES = [1.85e14, 1.935e14, 2.02e14]  # Hz, around 1.55 um
SLICE_Z = 0.11  # um, the middle of the silicon layer


def grid_axis(lo, hi, fine_lo, fine_hi, coarse, fine):
    """Cell boundaries: steps of `coarse` outside [fine_lo, fine_hi], `fine` inside."""
    def span(a, b, step):
        return np.linspace(a, b, max(1, int(round((b - a) / step))) + 1)
    return np.unique(np.concatenate([span(lo, fine_lo, coarse), span(fine_lo, fine_hi, fine),
                                     span(fine_hi, hi, coarse)]))


def medium(name, permittivity):
    return {"type": "Medium", "name": name, "permittivity": permittivity, "conductivity": 0.0,
            "poles": [[], [], []]}


def structures():
    silica, silicon, glass, pec = 0, 1, 2, 3
    cylinder = {"type": "Cylinder", "axis": "z", "reference_plane": "bottom", "x_cent": -0.6, "y_cent": 0.65,
                "z_cent": 0.11, "height": 0.22}
    return [
        {"type": "Box", "name": "substrate", "str_index": 0, "mat_index": silica,
         "x_cent": 0.0, "y_cent": 0.0, "z_cent": -1.5, "x_span": 10.0, "y_span": 10.0, "z_span": 3.0},
        {"type": "ClipOperation", "name": "ring", "str_index": 1, "mat_index": silicon, "operation": "difference",
         "operand_a": dict(cylinder, radius=1.3), "operand_b": dict(cylinder, radius=0.85)},
        {"type": "PolySlab", "name": "bus", "str_index": 2, "mat_index": silicon, "axis": "z",
         "z_cent": 0.11, "z_size": 0.22, "sidewall_angle": 0.25,
         "vertices": [[-5.0, -1.25], [5.0, -1.25], [5.0, -0.8], [-5.0, -0.8]]},
        {"type": "Sphere", "name": "sphere", "str_index": 3, "mat_index": glass,
         "x_cent": 1.5, "y_cent": 1.2, "z_cent": 0.4, "radius": 0.55},
        {"type": "Box", "name": "pec block", "str_index": 4, "mat_index": pec,
         "x_cent": 1.9, "y_cent": -2.1, "z_cent": 0.6, "x_span": 0.9, "y_span": 0.7, "z_span": 1.2},
    ], [medium("silica", 2.085), medium("silicon", 12.11), medium("glass", 4.0), {"type": "PEC", "name": "pec"}]


def specification(bounds):
    struct_list, medium_list = structures()
    return {
        "version": ext.__version__, "run_time": 1e-12, "shutoff": 1e-5, "courant": 0.99,
        "courant_scaling": 1.0, "time_step": 1e-17, "total_time_steps": 1000, "fixed_angle_axis": 0,
        "symmetry": [0, 0, 0], "fixed_angle_dir": [0, 0, 1], "fixed_angle_center": [0, 0, 0],
        "periodic_boundary": [False, False, False], "simulation_bounds": bounds,
        "subpixel_method": {
            "dielectric": {"type": "PolarizedAveraging"},
            "metal": {"type": "Staircasing"},
            "pec": {"type": "PECConformal", "edge_singularity_correction": True},
            "pmc": {"type": "Staircasing"},
            "lossy_metal": {"type": "SurfaceImpedance", "edge_singularity_correction": False},
        },
        "medium_list": medium_list, "struct_list": struct_list,
        "sources": [], "internal_absorbers": [], "monitor_list": [],
    }


def write_inputs(directory, lines, subdomains):
    paths = {name: os.path.join(directory, name) for name in ("spec.json", "grid.h5", "freqs.h5", "eps.h5")}
    bounds = [[float(axis[0]) for axis in lines], [float(axis[-1]) for axis in lines]]
    with open(paths["spec.json"], "w") as f:
        json.dump(specification(bounds), f, indent=1)
    with h5py.File(paths["grid.h5"], "w") as f:
        for name, axis in zip("xyz", lines):
            f[f"grid/{name}"] = axis.astype(np.float32)
        for name, span in subdomains.items():
            f[f"subdomains/{name}/span_inds"] = np.asarray(span, dtype=np.int32)
    with h5py.File(paths["freqs.h5"], "w") as f:
        f["frequency/freqs"] = np.asarray(FREQUENCIES, dtype=np.float32)
    return paths


def read_permittivity(path, subdomains, shape):
    """The averaged permittivity of the whole grid: (frequencies, nx, ny, nz, 3, 3)."""
    eps = np.empty((len(FREQUENCIES),) + shape + (9,), dtype=np.complex64)
    with h5py.File(path, "r") as f:
        for name, (x0, x1, y0, y1, z0, z1) in subdomains.items():
            eps[:, x0:x1, y0:y1, z0:z1] = f[name]["eps"][...]
    return eps.reshape(eps.shape[:-1] + (3, 3))


def save_slice(path, lines, eps):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    z_centres = 0.5 * (lines[2][:-1] + lines[2][1:])
    k = int(np.argmin(np.abs(z_centres - SLICE_Z)))
    values = eps[0, :, :, k, 0, 0].real
    conductor = values < 0
    shown = np.ma.masked_where(conductor, values)
    figure, axes = plt.subplots(figsize=(6.4, 5.6), constrained_layout=True)
    mesh = axes.pcolormesh(lines[0], lines[1], shown.T, cmap="viridis", shading="flat")
    axes.pcolormesh(lines[0], lines[1], np.ma.masked_where(~conductor, np.ones_like(values)).T,
                    cmap="Greys", vmin=0, vmax=1.5, shading="flat")
    figure.colorbar(mesh, ax=axes, label="Re $\\varepsilon_{xx}$")
    axes.set_xlabel("x (um)")
    axes.set_ylabel("y (um)")
    axes.set_aspect("equal")
    axes.set_title(f"Averaged permittivity at z = {lines[2][k]:.3f} um, f = {FREQUENCIES[0] / 1e12:.0f} THz\n"
                   "(grey: PEC)")
    figure.savefig(path, dpi=120)
    plt.close(figure)


def generate_coefficients(directory):
    lines = [grid_axis(-3.0, 3.0, -2.2, 2.5, 0.12, 0.05),
             grid_axis(-3.0, 3.0, -2.6, 2.0, 0.12, 0.05),
             grid_axis(-1.0, 2.0, -0.1, 0.35, 0.1, 0.025)]
    shape = tuple(len(axis) - 1 for axis in lines)
    half = shape[0] // 2
    subdomains = {"left": [0, half, 0, shape[1], 0, shape[2]], "right": [half, shape[0], 0, shape[1], 0, shape[2]]}
    paths = write_inputs(directory, lines, subdomains)

    start = time.perf_counter()
    ext._gencoeffs(paths["spec.json"], paths["grid.h5"], paths["freqs.h5"], paths["eps.h5"], SCHEME)
    elapsed = time.perf_counter() - start

    eps = read_permittivity(paths["eps.h5"], subdomains, shape)
    diagonal = np.einsum("...cc->...c", eps[0]).real
    averaged = np.count_nonzero(np.any((diagonal > 0) & ~np.isin(diagonal, np.float32([1.0, 2.085, 12.11, 4.0]),
                                                                  assume_unique=False), axis=-1))
    cells = int(np.prod(shape))
    print(f"grid: {shape[0]} x {shape[1]} x {shape[2]} = {cells} cells (non-uniform), "
          f"{len(subdomains)} subdomains, {len(FREQUENCIES)} frequencies, scheme {SCHEME}")
    print(f"sub-pixel averaging: {elapsed:.2f} s, {cells / elapsed:,.0f} cells/s; "
          f"{averaged} cells with averaged values, {np.count_nonzero(np.all(diagonal < 0, axis=-1))} inside PEC")
    png = os.path.join(directory, "permittivity_slice.png")
    save_slice(png, lines, eps)
    print(f"slice written to {png}")


def main() -> None:
    print(f"quelvox_extras.extension {ext.__version__}")
    print("features:", ", ".join(sorted(ext._features())))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "output")
    os.makedirs(directory, exist_ok=True)
    generate_coefficients(directory)


if __name__ == "__main__":
    main()
