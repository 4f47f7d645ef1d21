"""Scenes that describe the same solid in different ways paint the same
averaged tensors through `_kalvorn._gencoeffs`."""

import h5py
import numpy as np
import pytest

from kalvorn_jobs import dielectric, make_job, run_kalvorn, spec_document

N = 20
LINES = [np.linspace(0.0, 1.0, N + 1)] * 3
IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
FAR_SPHERE = {"type": "Sphere", "x_cent": 50, "y_cent": 50, "z_cent": 50, "radius": 1}


def sloped_l_slab(axis):
    return {"type": "PolySlab", "axis": axis, "z_cent": 0.5, "z_size": 0.6, "sidewall_angle": 0.3,
            "vertices": [[0.2, 0.2], [0.8, 0.2], [0.8, 0.4], [0.4, 0.4], [0.4, 0.8], [0.2, 0.8]]}


WRAPPINGS = {
    "bare": lambda g: g,
    "identity_transform": lambda g: {"type": "Transformed", "transform": IDENTITY, "geometry": g},
    "one_member_group": lambda g: {"type": "GeometryGroup", "geometries": [g]},
    "clip_with_far_sphere": lambda g: {"type": "ClipOperation", "operation": "union", "operand_a": g,
                                       "operand_b": FAR_SPHERE},
}


def averaged_eps(tmp_path, geometry, media=(dielectric(4.0),)):
    """The averaged permittivity (nx, ny, nz, 9) of one structure of medium 0."""
    structure = dict(geometry, name="solid", str_index=0, mat_index=0)
    document = spec_document(structures=[structure], media=list(media))
    job = make_job(tmp_path, lines=LINES, document=document, freqs=(1e14,))
    result = run_kalvorn(job, 1)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    with h5py.File(job.file_out, "r") as f:
        return f["sub/eps"][0]


@pytest.fixture(scope="module")
def bare_eps(tmp_path_factory):
    cache = {}

    def get(axis):
        if axis not in cache:
            cache[axis] = averaged_eps(tmp_path_factory.mktemp(f"bare_{axis}"), sloped_l_slab(axis))
        return cache[axis]

    return get


@pytest.mark.parametrize("axis", ["x", "y", "z"])
@pytest.mark.parametrize("wrapping", [w for w in WRAPPINGS if w != "bare"])
def test_wrapped_sloped_slab_paints_the_bare_one(tmp_path, bare_eps, axis, wrapping):
    reference = bare_eps(axis)
    # The slab fills some cells, leaves others empty and averages at its walls.
    diagonal = reference.reshape(N, N, N, 3, 3)[..., 0, 0].real
    assert (diagonal == 4).any() and (diagonal == 1).any() and ((diagonal > 1.01) & (diagonal < 3.99)).any()
    wrapped = averaged_eps(tmp_path, WRAPPINGS[wrapping](sloped_l_slab(axis)))
    assert np.array_equal(wrapped, reference)
