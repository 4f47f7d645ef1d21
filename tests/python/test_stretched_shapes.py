"""A box stretched along one axis by a "Transformed" paints, through
`_kalvorn._gencoeffs`, the same averaged tensors as the plain box of the
stretched size: near its edges and corners too, where the sub-pixel fill
reads distances measured outside the box's edges."""

import h5py
import numpy as np
import pytest

from kalvorn_jobs import dielectric, make_job, run_kalvorn, spec_document

N = 20
LINES = [np.linspace(0.0, 4.0, N + 1)] * 3
CENTRE = (2.03, 1.97, 2.11)
AXES = {"x": 0, "y": 1, "z": 2}


def averaged_eps(directory, geometry, scheme):
    structure = dict(geometry, name="solid", str_index=0, mat_index=0)
    document = spec_document(structures=[structure], media=[dielectric(4.0)])
    directory.mkdir()
    job = make_job(directory, lines=LINES, document=document, freqs=(1e14,))
    result = run_kalvorn(job, scheme)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    with h5py.File(job.file_out, "r") as f:
        return f["sub/eps"][0]


def box(centre, spans):
    return {"type": "Box", "x_cent": centre[0], "y_cent": centre[1], "z_cent": centre[2],
            "x_span": spans[0], "y_span": spans[1], "z_span": spans[2]}


@pytest.mark.parametrize("scheme", [0, 1, 2])
@pytest.mark.parametrize("axis", list(AXES), ids=list(AXES))
def test_unit_box_stretched_twice_paints_the_box_twice_as_long(tmp_path, axis, scheme):
    a = AXES[axis]
    scale = [[1.0 if i == j else 0.0 for j in range(4)] for i in range(4)]
    scale[a][a] = 2.0
    # The inner box sits at the centre's preimage, so the placed box is
    # centred on CENTRE: every point enters the unit box's frame halved along
    # the axis, exactly, and the two boxes differ in their distances only
    # where the stretch is mapped wrongly.
    inner = list(CENTRE)
    inner[a] /= 2
    stretched = {"type": "Transformed", "transform": scale, "geometry": box(inner, (1, 1, 1))}
    spans = [1.0, 1.0, 1.0]
    spans[a] = 2.0
    plain = averaged_eps(tmp_path / "plain", box(CENTRE, spans), scheme)
    diagonal = plain.reshape(N, N, N, 3, 3)[..., 0, 0].real
    assert (diagonal == 4).any() and ((diagonal > 1.01) & (diagonal < 3.99)).any()
    assert np.array_equal(averaged_eps(tmp_path / "stretched", stretched, scheme), plain)
