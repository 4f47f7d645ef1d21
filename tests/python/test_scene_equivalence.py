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


def averaged_eps(directory, geometry, media=(dielectric(4.0),)):
    """The averaged permittivity (nx, ny, nz, 9) of one structure of medium 0."""
    structure = dict(geometry, name="solid", str_index=0, mat_index=0)
    document = spec_document(structures=[structure], media=list(media))
    directory.mkdir(exist_ok=True)
    job = make_job(directory, lines=LINES, document=document, freqs=(1e14,))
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


# Wrappings whose own "axis" key names another axis than their slicing
# member's (the key goes on the innermost wrapping).
STATED_WRAPPINGS = {
    "identity_transform": lambda g, axis: dict(WRAPPINGS["identity_transform"](g), axis=axis),
    "one_member_group": lambda g, axis: dict(WRAPPINGS["one_member_group"](g), axis=axis),
    "clip_with_far_sphere": lambda g, axis: dict(WRAPPINGS["clip_with_far_sphere"](g), axis=axis),
    "group_around_the_clip": lambda g, axis: WRAPPINGS["one_member_group"](
        dict(WRAPPINGS["clip_with_far_sphere"](g), axis=axis)),
}
OTHER_AXES = [(axis, stated) for axis in "xyz" for stated in "xyz" if stated != axis]


@pytest.mark.parametrize("axis, stated", OTHER_AXES, ids=[f"{a}-slab-stated-{s}" for a, s in OTHER_AXES])
@pytest.mark.parametrize("wrapping", list(STATED_WRAPPINGS))
def test_a_stated_axis_on_the_wrapping_paints_the_bare_slab(tmp_path, bare_eps, axis, stated, wrapping):
    # The slab is cut into cross-sections along its own axis: a wrapping
    # that names another axis changes nothing of the solid, so it must
    # paint the slab as it stands alone.
    wrapped = averaged_eps(tmp_path, STATED_WRAPPINGS[wrapping](sloped_l_slab(axis), stated))
    assert np.array_equal(wrapped, bare_eps(axis))


def box_geometry(lo, hi):
    return {"type": "Box", "x_cent": (lo[0] + hi[0]) / 2, "y_cent": (lo[1] + hi[1]) / 2,
            "z_cent": (lo[2] + hi[2]) / 2, "x_span": hi[0] - lo[0], "y_span": hi[1] - lo[1],
            "z_span": hi[2] - lo[2]}


def box_mesh(lo, hi):
    """The closed, outward-wound surface of a box as "TriangleMesh" vectors."""
    corner = lambda i, j, k: [(lo, hi)[i][0], (lo, hi)[j][1], (lo, hi)[k][2]]
    quads = [  # each face counter-clockwise seen from outside
        ((0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 0, 0)), ((0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)),
        ((0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)), ((0, 1, 0), (0, 1, 1), (1, 1, 1), (1, 1, 0)),
        ((0, 0, 0), (0, 0, 1), (0, 1, 1), (0, 1, 0)), ((1, 0, 0), (1, 1, 0), (1, 1, 1), (1, 0, 1)),
    ]
    vectors = []
    for a, b, c, d in quads:
        vectors += [[corner(*a), corner(*b), corner(*c)], [corner(*a), corner(*c), corner(*d)]]
    return {"type": "TriangleMesh", "vectors": vectors}


LO, HI = (0.23, 0.31, 0.17), (0.71, 0.64, 0.82)
SHAPES = {"box": box_geometry, "mesh": box_mesh}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_nanometre_shape_scaled_to_micrometres_paints_the_micrometre_one(tmp_path, shape):
    make = SHAPES[shape]
    micrometres = averaged_eps(tmp_path / "um", make(LO, HI))
    scale = [[1e-3, 0, 0, 0], [0, 1e-3, 0, 0], [0, 0, 1e-3, 0], [0, 0, 0, 1]]
    nanometres = {"type": "Transformed", "transform": scale,
                  "geometry": make([1e3 * v for v in LO], [1e3 * v for v in HI])}
    scaled = averaged_eps(tmp_path / "nm", nanometres)
    diagonal = micrometres.reshape(N, N, N, 3, 3)[..., 0, 0].real
    assert (diagonal == 4).any() and ((diagonal > 1.01) & (diagonal < 3.99)).any()
    # The same solid up to the rounding of the scale and its inverse.
    assert np.max(np.abs(scaled - micrometres)) < 1e-4
