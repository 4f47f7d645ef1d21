"""Fixtures and a child-process runner for `_kalvorn` jobs.

`_kalvorn` may end its process, so every job runs in a fresh interpreter.
"""

import json
import os
import subprocess
import sys
from dataclasses import dataclass

import h5py
import numpy as np

INTERNAL_ERROR = "An internal error has occured. Please contact Zarnokel support."


def spec_document(structures=(), media=(), **overrides):
    """A minimal simulation specification, with the given structures and media."""
    document = {
        "version": "2.13.0",
        "run_time": 1e-12,
        "shutoff": 1e-5,
        "courant": 0.99,
        "courant_scaling": 1.0,
        "time_step": 1e-17,
        "total_time_steps": 100,
        "fixed_angle_axis": 0,
        "symmetry": [0, 0, 0],
        "fixed_angle_dir": [0, 0, 1],
        "fixed_angle_center": [0, 0, 0],
        "periodic_boundary": [False, False, False],
        "simulation_bounds": [[0, 0, 0], [1, 1, 1]],
        "subpixel_method": {
            "dielectric": {"type": "PolarizedAveraging"},
            "metal": {"type": "Staircasing"},
            "pec": {"type": "PECConformal", "edge_singularity_correction": False},
            "pmc": {"type": "Staircasing"},
            "lossy_metal": {"type": "SurfaceImpedance", "edge_singularity_correction": False},
        },
        "medium_list": list(media),
        "struct_list": list(structures),
        "sources": [],
        "internal_absorbers": [],
        "monitor_list": [],
    }
    document.update(overrides)
    return document


def dielectric(permittivity, name="dielectric"):
    """A "Medium" entry of constant permittivity."""
    return {"type": "Medium", "name": name, "permittivity": permittivity, "conductivity": 0.0,
            "poles": [[], [], []]}


@dataclass
class Job:
    """The four files of one job in a directory."""

    directory: str
    json_file: str
    hdf5_file: str
    frequency_file: str
    file_out: str

    @property
    def paths(self):
        return [self.json_file, self.hdf5_file, self.frequency_file, self.file_out]


def make_job(directory, lines=None, subdomains=None, freqs=(1e14, 2e14, 3e14), document=None):
    """Writes a job: grid lines per axis, subdomains {name: span_inds}, frequencies."""
    directory = str(directory)
    if lines is None:
        lines = [np.linspace(0.0, 1.0, 3), np.linspace(0.0, 1.0, 4), np.linspace(0.0, 1.0, 5)]
    if subdomains is None:
        subdomains = {"sub": [0, len(lines[0]) - 1, 0, len(lines[1]) - 1, 0, len(lines[2]) - 1]}
    job = Job(
        directory,
        os.path.join(directory, "spec.json"),
        os.path.join(directory, "input.h5"),
        os.path.join(directory, "freqs.h5"),
        os.path.join(directory, "out.h5"),
    )
    with open(job.json_file, "w") as f:
        json.dump(document if document is not None else spec_document(), f)
    with h5py.File(job.hdf5_file, "w") as f:
        for name, values in zip("xyz", lines):
            f[f"grid/{name}"] = np.asarray(values, dtype=np.float32)
        group = f.create_group("subdomains")
        for name, span in subdomains.items():
            group[f"{name}/span_inds"] = np.asarray(span, dtype=np.int32)
    with h5py.File(job.frequency_file, "w") as f:
        f["frequency/freqs"] = np.asarray(freqs, dtype=np.float32)
    return job


@dataclass
class ChildResult:
    status: int
    stdout: str
    stderr: str


def run_child(code, *args):
    """Runs `code` in a fresh interpreter with `args` in sys.argv[1:]."""
    completed = subprocess.run(
        [sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=600
    )
    return ChildResult(completed.returncode, completed.stdout, completed.stderr)


_RUN_KALVORN = """
import sys
from quelvox_extras import _kalvorn
try:
    _kalvorn._gencoeffs(*sys.argv[1:5], int(sys.argv[5]))
except Exception as error:
    print(f"{type(error).__name__}: {error}", end="")
    sys.exit(3)
"""


def run_kalvorn(job_or_paths, scheme=0):
    """Runs `_kalvorn._gencoeffs` in a child; a Python exception gives status 3
    and 'Type: message' on standard output."""
    paths = job_or_paths.paths if isinstance(job_or_paths, Job) else list(job_or_paths)
    return run_child(_RUN_KALVORN, *paths, str(scheme))
