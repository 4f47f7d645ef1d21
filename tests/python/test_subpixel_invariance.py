"""Invariances of the sub-pixel engine through `_kalvorn._gencoeffs`: the
averaged tensors do not depend on where a periodic scene's period starts, on
how the grid is split into subdomains, on the order of a conductor and a
touching dielectric in the structure list, or on whether the medium next to
a conductor is a crystal or an isotropic dielectric where only the conductor
matters."""

import h5py
import numpy as np
import pytest

from kalvorn_jobs import dielectric, make_job, run_kalvorn, spec_document

PEC = {"type": "PEC", "name": "pec"}
CONDUCTOR = np.float32(-1e8)
SCHEMES = [0, 1, 2]
AXES = {"x": 0, "y": 1, "z": 2}


def box(str_index, mat_index, lo, hi):
    lo, hi = [float(v) for v in lo], [float(v) for v in hi]
    return {"type": "Box", "name": f"box{str_index}", "str_index": str_index, "mat_index": mat_index,
            "x_cent": (lo[0] + hi[0]) / 2, "y_cent": (lo[1] + hi[1]) / 2, "z_cent": (lo[2] + hi[2]) / 2,
            "x_span": hi[0] - lo[0], "y_span": hi[1] - lo[1], "z_span": hi[2] - lo[2]}


def sphere(str_index, mat_index, centre, radius):
    return {"type": "Sphere", "name": f"sphere{str_index}", "str_index": str_index, "mat_index": mat_index,
            "x_cent": centre[0], "y_cent": centre[1], "z_cent": centre[2], "radius": radius}


def document_over(cells, structures, media, edge_correction=False, periodic=(False, False, False)):
    """A specification whose domain is the unit-cell grid of `cells` cells per axis."""
    document = spec_document(structures=structures, media=media,
                             simulation_bounds=[[0, 0, 0], [float(n) for n in cells]],
                             periodic_boundary=list(periodic))
    document["subpixel_method"]["pec"]["edge_singularity_correction"] = edge_correction
    return document


def run_tensors(directory, document, cells, scheme, subdomains=None):
    """eps and mu of the whole unit-cell grid at one frequency, (nx, ny, nz, 3, 3),
    assembled from every subdomain of the output file."""
    directory.mkdir()
    lines = [np.arange(n + 1.0) for n in cells]
    job = make_job(directory, lines=lines, subdomains=subdomains, document=document, freqs=[2e14])
    result = run_kalvorn(job, scheme)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    eps = np.full(tuple(cells) + (9,), np.nan, np.complex64)
    mu = eps.copy()
    with h5py.File(job.file_out, "r") as f, h5py.File(job.hdf5_file, "r") as g:
        for name in f:
            x0, x1, y0, y1, z0, z1 = g[f"subdomains/{name}/span_inds"][:6]
            eps[x0:x1, y0:y1, z0:z1] = f[name]["eps"][0]
            mu[x0:x1, y0:y1, z0:z1] = f[name]["mu"][0]
    assert not np.isnan(eps).any() and not np.isnan(mu).any()  # every cell written once
    return eps.reshape(tuple(cells) + (3, 3)), mu.reshape(tuple(cells) + (3, 3))


# ---------------------------------------------------------------- period

PERIOD = 6  # cells along the periodic axis
SECTION = 4  # cells along the two others

# Scenes laid out along the periodic axis from 0; the last entry is their
# length in cells. Across the axis each structure spans the given range of
# the section (the whole section, or part of it so that it has edges there).
PERIODIC_SCENES = {
    # The one-cell eps-4 slab across the whole section.
    "one-cell slab": ([(0, 0, 1, (-1, SECTION + 1))], [dielectric(4.0)], False, 1),
    # A three-cell grating tooth of eps 4 over part of the section.
    "grating tooth": ([(0, 0, 3, (0.6, 2.7))], [dielectric(4.0)], False, 3),
    # A conformal PEC block with edges along the axis, edge correction on.
    "PEC block": ([(0, 0, 2, (1.5, 2.5))], [PEC], True, 2),
}


def periodic_scene(name, axis, start, period=PERIOD):
    """The scene `name` along `axis`, starting at `start` cells, in a period
    of `period` cells."""
    placed, media, edge_correction, _ = PERIODIC_SCENES[name]
    structures = []
    for number, medium, length, (section_lo, section_hi) in placed:
        lo, hi = [section_lo] * 3, [section_hi] * 3
        lo[axis], hi[axis] = start, start + length
        structures.append(box(number, medium, lo, hi))
    cells = [SECTION] * 3
    cells[axis] = period
    periodic = [False] * 3
    periodic[axis] = True
    return document_over(cells, structures, media, edge_correction, periodic), cells


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("axis", list(AXES.values()), ids=list(AXES))
@pytest.mark.parametrize("name", list(PERIODIC_SCENES))
def test_whole_cell_shift_along_a_periodic_axis_rolls_the_tensors(tmp_path, name, axis, scheme):
    # On a periodic axis the grid has no preferred origin: the scene moved by
    # whole cells must give the same tensors moved by the same number of
    # cells. The scene one cell in from the lower bound touches neither bound
    # and is the reference; laid from the lower bound it touches it, and laid
    # up to the upper bound its last face lies on the boundary, which is the
    # lower bound again.
    length = PERIODIC_SCENES[name][3]
    reference_start = 1
    document, cells = periodic_scene(name, axis, reference_start)
    reference = run_tensors(tmp_path / "reference", document, cells, scheme)
    placements = {"touching the lower bound": 0, "touching the upper bound": PERIOD - length}
    assert reference_start + length < PERIOD  # the reference touches neither bound
    for placement, start in placements.items():
        document, cells = periodic_scene(name, axis, start)
        eps, mu = run_tensors(tmp_path / str(start), document, cells, scheme)
        for placed, expected in zip((eps, mu), reference):
            rolled = np.roll(placed, reference_start - start, axis=axis)
            np.testing.assert_allclose(rolled, expected, rtol=1e-5, atol=1e-6, err_msg=placement)
    # The reference was averaged: the scene's own values, and a mixed value
    # at its faces.
    diagonal = np.diagonal(reference[0].real, axis1=-2, axis2=-1)
    if name == "one-cell slab":
        # Ex of the slab's own cell sees glass over its whole stencil; Ey and
        # Ez on either face see half glass, half vacuum across the interface:
        # the arithmetic mean (4 + 1) / 2.
        own = [slice(None)] * 3
        own[axis] = reference_start
        assert np.all(diagonal[tuple(own)][..., axis] == 4)
        for face in (reference_start, reference_start + 1):
            own[axis] = face
            others = [c for c in range(3) if c != axis]
            assert np.all(diagonal[tuple(own)][..., others] == 2.5)
    if name == "PEC block":
        assert (diagonal == CONDUCTOR).any() and ((diagonal > 1) & (diagonal < 2048)).any()
    else:
        assert (diagonal == 4).any() and ((diagonal > 1) & (diagonal < 4)).any()


NEAR_PERIOD = 10  # long enough for a placement well away from both bounds
NEAR_GAPS = {"one cell": 1.0, "half a cell": 0.5, "a quarter cell": 0.25, "three cells": 3.0}


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("axis", list(AXES.values()), ids=list(AXES))
@pytest.mark.parametrize("name", list(PERIODIC_SCENES))
def test_a_scene_near_a_periodic_bound_gives_the_tensors_of_the_interior(tmp_path, name, axis, scheme):
    # A scene that stops short of a bound still has the other side of the
    # period within the reach of the stencils next to that bound: the
    # ghost centre below the first line is the centre of the last cell, so
    # the geometry seen there must be the copy of the scene one period away
    # from it, the one next to the stencil. Moved by whole cells, to the
    # middle of the period, the scene must give the same tensors rolled.
    length = PERIODIC_SCENES[name][3]
    references = {}
    for gap_name, gap in NEAR_GAPS.items():
        for bound, start in (("lower", gap), ("upper", NEAR_PERIOD - length - gap)):
            middle = (NEAR_PERIOD - length) // 2 + start % 1  # the same offset from the cell lines
            if middle not in references:
                document, cells = periodic_scene(name, axis, middle, NEAR_PERIOD)
                references[middle] = run_tensors(tmp_path / f"middle{middle}", document, cells, scheme)
            document, cells = periodic_scene(name, axis, start, NEAR_PERIOD)
            eps, mu = run_tensors(tmp_path / f"{bound}{gap}", document, cells, scheme)
            shift = int(round(middle - start))
            for field, placed, expected in zip(("eps", "mu"), (eps, mu), references[middle]):
                rolled = np.roll(placed, shift, axis=axis)
                np.testing.assert_allclose(rolled, expected, rtol=1e-5, atol=1e-6,
                                           err_msg=f"{field}, {gap_name} from the {bound} bound")


# ------------------------------------------------------------ list order

PLATE = ([0.5, 0.5, 1.5], [7.5, 7.5, 3.0])  # a PEC plate whose top lies on the grid plane z = 3

# Dielectric blocks (eps 4) standing on the plate, in air.
BLOCKS_ON_PLATE = {
    "block on grid lines": ([2.0, 2.0, 3.0], [6.0, 6.0, 6.0]),
    "block between grid lines": ([2.3, 2.6, 3.0], [5.6, 5.2, 5.5]),
    "small block on one face": ([3.05, 3.03, 3.0], [3.95, 3.97, 3.6]),
}


def electric_positions(cells):
    """The position of every electric component, (nx, ny, nz, 3 components, 3 coordinates)."""
    nodes = np.stack(np.meshgrid(*[np.arange(n, dtype=float) for n in cells], indexing="ij"), axis=-1)
    return nodes[..., None, :] + 0.5 * np.eye(3)


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("block", list(BLOCKS_ON_PLATE))
@pytest.mark.parametrize("order", ["PEC first", "dielectric first"])
def test_a_dielectric_touching_a_pec_leaves_the_open_space_open_in_either_order(tmp_path, order, block, scheme):
    # The conformal records describe the conductor alone: an electric
    # component whose position lies outside the plate is in the glass or in
    # the air, so it is never the conductor, whichever of the two touching
    # structures the list names first.
    cells = [8, 8, 8]
    structures = [box(0, 0, *PLATE), box(1, 1, *BLOCKS_ON_PLATE[block])]
    if order == "dielectric first":
        structures.reverse()
    document = document_over(cells, structures, [PEC, dielectric(4.0)])
    eps, mu = run_tensors(tmp_path / "run", document, cells, scheme)
    diagonal = np.diagonal(eps.real, axis1=-2, axis2=-1)
    positions = electric_positions(cells)
    lo, hi = np.array(PLATE[0]), np.array(PLATE[1])
    outside = np.any((positions < lo - 1e-3) | (positions > hi + 1e-3), axis=-1)
    assert not np.any(outside & (diagonal == CONDUCTOR)), np.argwhere(outside & (diagonal == CONDUCTOR))[:5]
    assert np.any(~outside & (diagonal == CONDUCTOR))  # the plate is there
    if block == "small block on one face" and order == "PEC first":
        # The face z = 3 of cell (3, 3) lies in the plate's top; painted
        # after the plate, the block owns its footprint there, 0.90 x 0.94 =
        # 0.846 of the face, which is the open share that Hz takes (to the
        # accuracy of the sampled face quadrature).
        assert abs(mu[3, 3, 3, 2, 2].real - 0.846) < 0.05


# ----------------------------------------------------------- subdomains

SPLIT_CELLS = [12, 12, 12]
# A conformal PEC sphere, a PEC box with right-angle edges (edge codes on
# its nodes) and a dielectric block touching the box, edge correction on.
SPLIT_SCENE = ([sphere(0, 0, (6.13, 5.77, 6.41), 3.9), box(1, 0, [1.5, 1.0, 7.4], [9.0, 4.0, 11.0]),
                box(2, 1, [9.0, 1.3, 2.2], [11.2, 5.6, 9.7])], [PEC, dielectric(3.0)])


def split_spans(axis, pieces):
    """`pieces` subdomains of (nearly) equal length along `axis`, named so
    that they are processed in a different order than they lie."""
    cuts = np.linspace(0, SPLIT_CELLS[axis], pieces + 1).round().astype(int)
    spans = {}
    for number, (lo, hi) in enumerate(zip(cuts[:-1], cuts[1:])):
        span = [0, SPLIT_CELLS[0], 0, SPLIT_CELLS[1], 0, SPLIT_CELLS[2]]
        span[2 * axis], span[2 * axis + 1] = int(lo), int(hi)
        spans[f"part{pieces - number}"] = span
    return spans


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("axis", list(AXES.values()), ids=list(AXES))
def test_splitting_the_grid_into_subdomains_changes_no_bit(tmp_path, axis, scheme):
    # A subdomain is only a part of the grid to compute: each cell's tensors
    # depend on the scene around it, not on where the grid was cut, so two
    # or four subdomains along any axis give the one-subdomain output bit
    # for bit, conformal records and edge codes included.
    structures, media = SPLIT_SCENE
    document = document_over(SPLIT_CELLS, structures, media, edge_correction=True)
    whole = run_tensors(tmp_path / "whole", document, SPLIT_CELLS, scheme)
    diagonal = np.diagonal(whole[0].real, axis1=-2, axis2=-1)
    assert (diagonal == CONDUCTOR).any() and (diagonal == 3).any()
    assert ((diagonal > 1) & (diagonal < 2048) & (diagonal != 3)).sum() > 50  # conformal and edge values
    for pieces in (2, 4):
        split = run_tensors(tmp_path / f"split{pieces}", document, SPLIT_CELLS, scheme, split_spans(axis, pieces))
        for field, expected, got in zip(("eps", "mu"), whole, split):
            differ = np.argwhere(np.any(expected != got, axis=(-2, -1)))
            assert expected.tobytes() == got.tobytes(), (pieces, field, differ[:5])


# Without edge correction: a dielectric sphere, a PMC box (so the magnetic
# components are analysed too) and a second dielectric crossing both, with
# cells deep inside each medium and around them.
UNEQUAL_SCENE = ([sphere(0, 0, (5.2, 6.1, 5.7), 3.6), box(1, 1, [7.5, 1.5, 2.0], [11.0, 5.0, 6.5]),
                  box(2, 2, [2.0, 8.0, 1.0], [10.5, 10.5, 11.0])],
                 [dielectric(4.0), {"type": "PMC", "name": "pmc"}, dielectric(2.25)])


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("order", ["small first", "large first"])
def test_unequal_subdomains_in_either_order_change_no_bit(tmp_path, order, scheme):
    # The subdomains of a job share their buffers, which grow and shrink
    # with them: each still gives the one-subdomain output bit for bit.
    structures, media = UNEQUAL_SCENE
    document = document_over(SPLIT_CELLS, structures, media)
    whole = run_tensors(tmp_path / "whole", document, SPLIT_CELLS, scheme)
    diagonal = np.diagonal(whole[0].real, axis1=-2, axis2=-1)
    assert (diagonal == 4).any() and (diagonal == 2.25).any() and ((diagonal > 1) & (diagonal < 4)).any()
    assert (np.diagonal(whole[1].real, axis1=-2, axis2=-1) == CONDUCTOR).any()
    cuts = [(0, 2, 0, 12, 0, 12), (2, 12, 0, 12, 0, 5), (2, 12, 0, 12, 5, 12)]
    if order == "large first":
        cuts = cuts[::-1]
    spans = {f"part{number}": list(span) for number, span in enumerate(cuts)}  # processed in this order
    split = run_tensors(tmp_path / "split", document, SPLIT_CELLS, scheme, spans)
    for field, expected, got in zip(("eps", "mu"), whole, split):
        differ = np.argwhere(np.any(expected != got, axis=(-2, -1)))
        assert expected.tobytes() == got.tobytes(), (field, differ[:5])


# ---------------------------------------------------------------- crystal

# Diagonal 3 like the isotropic block, so that the open medium of every cut
# side has the same permittivity along it in both scenes.
CRYSTAL = {"type": "FullyAnisotropic", "name": "crystal",
           "permittivity": [3.0, 0.5, 0.25, 0.5, 3.0, 0.0, 0.25, 0.0, 3.0], "conductivity": [0.0] * 9}

# A PEC box and a block beside it: (PEC box, block, listed last).
PEC_BESIDE_BLOCK = {
    "touching a face on a grid plane": (([4.0, 2.5, 2.5], [6.5, 5.5, 5.5]), ([1.5, 1.5, 1.5], [4.0, 6.5, 6.5]), "PEC"),
    "touching a face between grid planes": (([4.5, 2.3, 2.6], [6.5, 5.5, 5.7]), ([1.5, 1.5, 1.5], [4.5, 6.5, 6.5]),
                                            "block"),
    "touching 0.3 past a grid plane": (([4.3, 2.5, 2.5], [6.5, 5.5, 5.5]), ([1.5, 1.5, 1.5], [4.3, 6.5, 6.5]),
                                       "PEC"),
    "overlapping": (([3.0, 1.6, 5.2], [5.9, 7.1, 6.5]), ([0.4, 2.4, 0.3], [7.5, 7.9, 6.1]), "block"),
}


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("case", list(PEC_BESIDE_BLOCK))
def test_a_pec_next_to_a_crystal_keeps_the_permeability_of_a_pec_next_to_a_dielectric(tmp_path, case, scheme):
    # The magnetic components next to a conductor take the open share of
    # their face, which depends on the conductor alone: a crystal beside it
    # leaves every permeability as an isotropic dielectric of the same
    # diagonal leaves it, in particular the conductor value of the faces
    # that lie in the metal.
    pec, block, last = PEC_BESIDE_BLOCK[case]
    cells = [8, 8, 8]
    results = {}
    for name, medium in (("crystal", CRYSTAL), ("isotropic", dielectric(3.0))):
        structures = [box(0, 0, *pec), box(1, 1, *block)]
        if last == "PEC":
            structures.reverse()
        document = document_over(cells, structures, [PEC, medium])
        results[name] = run_tensors(tmp_path / name, document, cells, scheme)
    crystal_mu, isotropic_mu = results["crystal"][1], results["isotropic"][1]
    assert crystal_mu.tobytes() == isotropic_mu.tobytes(), np.argwhere(np.any(crystal_mu != isotropic_mu, axis=(-2, -1)))
    mu = np.diagonal(crystal_mu.real, axis1=-2, axis2=-1)
    assert ((mu > 0) & (mu < 1)).any()  # faces that the metal cuts
    if case != "overlapping":  # there the crystal leaves less than a cell of metal
        assert (mu == CONDUCTOR).any()
    # The crystal is there: its off-diagonal entries in the permittivity.
    assert np.any(results["crystal"][0][..., 0, 1] == np.float32(0.5))
