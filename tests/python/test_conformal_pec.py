"""Conformal PEC and the edge-singularity correction, end to end through
`_kalvorn._gencoeffs`: the averaged tensors next to PEC surfaces and edges on
a 16-cell grid of unit cells."""

import h5py
import numpy as np

from kalvorn_jobs import make_job, run_kalvorn, spec_document

PEC = {"type": "PEC", "name": "pec"}
CONDUCTOR = -1e8
EDGE_FACTOR = 164 / 1024  # a right-angle edge in vacuum, as its edge code stores it
N = 16


def box(str_index, mat_index, lo, hi):
    centre = [(a + b) / 2 for a, b in zip(lo, hi)]
    span = [b - a for a, b in zip(lo, hi)]
    return {"type": "Box", "name": f"box{str_index}", "str_index": str_index, "mat_index": mat_index,
            "x_cent": centre[0], "y_cent": centre[1], "z_cent": centre[2],
            "x_span": span[0], "y_span": span[1], "z_span": span[2]}


def run(tmp_path, structures, media, edge_correction=False, scheme=1):
    """eps and mu (nx, ny, nz, 3, 3) of one frequency over the whole grid."""
    document = spec_document(structures=structures, media=media, simulation_bounds=[[0, 0, 0], [N, N, N]])
    document["subpixel_method"]["pec"]["edge_singularity_correction"] = edge_correction
    lines = [np.arange(N + 1, dtype=float)] * 3
    job = make_job(tmp_path, lines=lines, document=document, freqs=[2e14])
    result = run_kalvorn(job, scheme)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    with h5py.File(job.file_out, "r") as f:
        eps, mu = f["sub/eps"][0], f["sub/mu"][0]
    return eps.reshape(N, N, N, 3, 3), mu.reshape(N, N, N, 3, 3)


def diagonals(tensors):
    assert np.all(tensors.imag == 0)
    off = tensors.real * (1 - np.eye(3))
    assert np.all(off == 0)
    return np.diagonal(tensors.real, axis1=-2, axis2=-1)


def test_planar_pec_face_between_nodes(tmp_path):
    # The metal ends at x = 8.25: the edges along x of cells i = 8 are open
    # over 3/4 of their length, the faces normal to y and z over 3/4 of their
    # area.
    eps, mu = run(tmp_path, [box(0, 0, [2, 2, 2], [8.25, 14, 14])], [PEC])
    e, m = diagonals(eps), diagonals(mu)
    inner = (slice(4, 12), slice(4, 12))  # away from the box's other faces
    np.testing.assert_allclose(e[8][inner][..., 0], 1 / 0.75, rtol=1e-6)  # eps_a / (1 - F), F = 1/4
    assert np.all(e[8][inner][..., 1:] == CONDUCTOR)  # Ey, Ez lie at x = 8, in the metal
    np.testing.assert_allclose(m[8][inner][..., 1:], 0.75, rtol=1e-6)  # the open area of the face
    assert np.all(m[8][inner][..., 0] == CONDUCTOR)  # the face at x = 8 lies in the metal
    assert np.all(e[3:8][:, 3:14, 3:14] == CONDUCTOR)
    assert np.all(e[9:] == 1) and np.all(m[9:] == 1)


def box_edge_touch(i, j, k, axis):
    """Whether the electric component of `axis` of cell (i, j, k) runs from
    outside the box [4, 12]^3 to a node inside one of its twelve edges
    (corners excluded)."""
    start = np.array([i, j, k])
    end = start + np.eye(3, dtype=int)[axis]
    for node, other in ((start, end), (end, start)):
        on_face = [c in (4, 12) for c in node]
        along = [4 < c < 12 for c in node]
        outside = any(c < 4 or c > 12 for c in other)
        if sum(on_face) == 2 and sum(along) == 1 and not along[axis] and outside:
            return True
    return False


def test_edge_factor_only_next_to_edges(tmp_path):
    structures, media = [box(0, 0, [4, 4, 4], [12, 12, 12])], [PEC]
    eps, mu = run(tmp_path, structures, media, edge_correction=True)
    e, m = diagonals(eps), diagonals(mu)
    corrected = {tuple(int(v) for v in index) for index in np.argwhere((e != 1) & (e != CONDUCTOR))}
    touching = {index for index in np.ndindex(N, N, N, 3) if box_edge_touch(*index)}
    assert len(touching) == 12 * 7 * 2  # two outward components at every inner node of every edge
    assert corrected == touching
    np.testing.assert_allclose([e[index] for index in corrected], 1 - EDGE_FACTOR, rtol=1e-6)
    # The open faces along the edges: mu = area / (1 - f2).
    corrected_mu = m[(m != 1) & (m != CONDUCTOR)]
    assert corrected_mu.size > 0
    np.testing.assert_allclose(corrected_mu, 1 / (1 - EDGE_FACTOR), rtol=1e-6)

    (tmp_path / "plain").mkdir()
    plain_eps, plain_mu = run(tmp_path / "plain", structures, media, edge_correction=False)
    assert set(np.unique(diagonals(plain_eps))) == {CONDUCTOR, 1}
    assert set(np.unique(diagonals(plain_mu))) == {CONDUCTOR, 1}
    assert np.array_equal(diagonals(plain_eps) == CONDUCTOR, e == CONDUCTOR)


def test_modal_pec_frames_take_no_part_in_the_edge_classification(tmp_path):
    frame = box(0, 0, [4, 4, 4], [12, 12, 12])
    frame["name"] = "__quelvox_modal_pec_frame_0"
    eps, mu = run(tmp_path, [frame], [PEC], edge_correction=True)
    # Painted after the classification: no edge codes, but the frame is
    # still the conductor of the records and the averaging.
    assert set(np.unique(diagonals(eps))) == {CONDUCTOR, 1}
    assert set(np.unique(diagonals(mu))) == {CONDUCTOR, 1}
    assert np.all(diagonals(eps)[5:11, 5:11, 5:11] == CONDUCTOR)
