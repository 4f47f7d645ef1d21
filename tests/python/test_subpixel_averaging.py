"""Sub-pixel averaged tensors through `_kalvorn._gencoeffs`: physics of the
averaging formulas, conductors, custom media, subdomains and repeatability."""

import os

import h5py
import numpy as np
import pytest

from kalvorn_jobs import INTERNAL_ERROR, dielectric, make_job, run_kalvorn, spec_document

PEC_VALUE = np.float32(-1e8)


def box(str_index, mat_index, lo, hi, name="box"):
    lo, hi = [float(v) for v in lo], [float(v) for v in hi]
    return {"type": "Box", "name": name, "str_index": str_index, "mat_index": mat_index,
            "x_cent": (lo[0] + hi[0]) / 2, "y_cent": (lo[1] + hi[1]) / 2, "z_cent": (lo[2] + hi[2]) / 2,
            "x_span": hi[0] - lo[0], "y_span": hi[1] - lo[1], "z_span": hi[2] - lo[2]}


def sphere(str_index, mat_index, centre, radius):
    return {"type": "Sphere", "name": "sphere", "str_index": str_index, "mat_index": mat_index,
            "x_cent": centre[0], "y_cent": centre[1], "z_cent": centre[2], "radius": radius}


def cube_document(n, structures, media, **methods):
    """A specification over [0, n]^3 with the given sub-pixel method types."""
    document = spec_document(structures=structures, media=media)
    document["simulation_bounds"] = [[0, 0, 0], [n, n, n]]
    for kind, value in methods.items():
        document["subpixel_method"][kind] = value
    return document


def run_tensors(tmp_path, document, lines, subdomains=None, freqs=(1e14,), scheme=1):
    """Runs the job; returns eps and mu of the whole grid, (freqs, nx, ny, nz, 3, 3)."""
    job = make_job(tmp_path, lines=lines, subdomains=subdomains, document=document, freqs=freqs)
    result = run_kalvorn(job, scheme)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    shape = (len(freqs), len(lines[0]) - 1, len(lines[1]) - 1, len(lines[2]) - 1, 9)
    eps, mu = np.zeros(shape, np.complex64), np.zeros(shape, np.complex64)
    with h5py.File(job.file_out, "r") as f:
        for name in f:
            with h5py.File(job.hdf5_file, "r") as g:
                x0, x1, y0, y1, z0, z1 = g[f"subdomains/{name}/span_inds"][:6]
            eps[:, x0:x1, y0:y1, z0:z1] = f[name]["eps"][...]
            mu[:, x0:x1, y0:y1, z0:z1] = f[name]["mu"][...]
    return eps.reshape(shape[:4] + (3, 3)), mu.reshape(shape[:4] + (3, 3))


def share_above_plane(along_normal, s, samples=200000):
    """The share of the half-space beyond a plane at signed offset s (in cells)
    from a field component, in its averaging volume: the double pyramid over a
    cell-sized square with apexes half a cell away along the component. The
    component lies along the plane's normal or across it."""
    t = -0.5 + (np.arange(samples) + 0.5) / samples
    w = 0.5 - np.abs(t)
    area = 4 * w * w
    if along_normal:
        fraction = (t > s).astype(float)
    else:
        fraction = np.clip((w - s) / (2 * w), 0.0, 1.0)
    return float(np.sum(area * fraction) / np.sum(area))


@pytest.mark.parametrize("scheme", [0, 1])
@pytest.mark.parametrize("offset", [0.0, 0.5, 0.3])
def test_planar_interface_normal_harmonic_tangential_arithmetic(tmp_path, scheme, offset):
    # eps 4 below x = 5 + offset (cells of size 1): Ex lies along the normal
    # and averages harmonically, Ey and Ez across it arithmetically.
    n, face = 10, 5.0 + offset
    lines = [np.arange(n + 1.0)] * 3
    document = cube_document(n, [box(0, 0, [-5, -5, -5], [face, 15, 15])], [dielectric(4.0)])
    eps, mu = run_tensors(tmp_path, document, lines, scheme=scheme)
    assert np.array_equal(mu, np.broadcast_to(np.eye(3, dtype=np.complex64), mu.shape))
    off_diagonal = ~np.eye(3, dtype=bool)
    assert np.all(eps[..., off_diagonal] == 0)
    for i in range(n):
        # Ex at x = i + 1/2, Ey and Ez at x = i.
        for c, position in ((0, i + 0.5), (1, i), (2, i)):
            s = face - position
            glass = 1.0 - share_above_plane(c == 0, s) if abs(s) < 0.5 else float(s > 0)
            if c == 0:
                expected = 1.0 / (glass / 4.0 + (1.0 - glass) / 1.0)
            else:
                expected = 4.0 * glass + 1.0 * (1.0 - glass)
            values = eps[0, i, :, :, c, c]
            assert np.allclose(values, expected, rtol=2e-6, atol=0), (i, c, values[0, 0], expected)
    if offset == 0.0:
        assert eps[0, 5, 3, 3, 1, 1] == 2.5  # half and half at the node
    if offset == 0.5:
        assert eps[0, 5, 3, 3, 0, 0] == np.float32(1.6)  # 1 / (0.5 / 4 + 0.5 / 1)


def test_metal_sphere_volumetric_shares_sum_to_its_volume(tmp_path):
    # A Drude metal (Re eps < 1 at the frequency) with VolumetricAveraging:
    # each component's value is share * eps_m + (1 - share) * 1.
    n, radius, centre = 26, 10.0, (13.1, 12.8, 13.3)
    metal = dielectric(1.0, name="drude")
    metal["poles"] = [[[-1e13, 0, -1e17, 0]]] * 3
    document = cube_document(n, [sphere(0, 0, centre, radius)], [metal],
                             metal={"type": "VolumetricAveraging", "staircase_normal_component": False})
    eps, _ = run_tensors(tmp_path, document, [np.arange(n + 1.0)] * 3)
    inside = eps[0, 13, 13, 13, 0, 0]
    assert inside.real < 0
    volume = 4.0 / 3.0 * np.pi * radius**3
    for c in range(3):
        shares = (eps[0, :, :, :, c, c] - 1) / (inside - 1)
        assert np.all(np.abs(shares.imag) < 1e-4)
        assert shares.real.min() > -1e-6 and shares.real.max() < 1 + 1e-6
        assert abs(shares.real.sum() - volume) / volume < 0.005, (c, shares.real.sum(), volume)


def test_conductor_staircasing_is_exact_inside_closed_boxes(tmp_path):
    # A PEC box and a PMC box with faces on grid planes. An electric component
    # is PEC exactly when its edge lies in the closed PEC box; a magnetic
    # component is PMC exactly when one side of its face lies in the closed
    # PMC box. Everything else is vacuum.
    n = 12
    pec_lo, pec_hi = np.array([2, 3, 1]), np.array([6, 8, 5])
    pmc_lo, pmc_hi = np.array([7, 1, 6]), np.array([10, 4, 11])
    structures = [box(0, 0, pec_lo, pec_hi), box(1, 1, pmc_lo, pmc_hi)]
    media = [{"type": "PEC", "name": "pec"}, {"type": "PMC", "name": "pmc"}]
    document = cube_document(n, structures, media, pec={"type": "Staircasing"}, pmc={"type": "Staircasing"})
    eps, mu = run_tensors(tmp_path, document, [np.arange(n + 1.0)] * 3)

    def inside(lo, hi, p):
        return np.all((lo <= p) & (p <= hi))

    for i in range(n):
        for j in range(n):
            for k in range(n):
                node = np.array([i, j, k])
                for c in range(3):
                    step = np.eye(3, dtype=int)[c]
                    edge = inside(pec_lo, pec_hi, node) and inside(pec_lo, pec_hi, node + step)
                    assert eps[0, i, j, k, c, c] == (PEC_VALUE if edge else 1), (i, j, k, c)
                    a, b = np.eye(3, dtype=int)[(c + 1) % 3], np.eye(3, dtype=int)[(c + 2) % 3]
                    corners = [inside(pmc_lo, pmc_hi, node + u) for u in (0 * a, a, a + b, b)]
                    side = any(corners[q] and corners[(q + 1) % 4] for q in range(4))
                    assert mu[0, i, j, k, c, c] == (PEC_VALUE if side else 1), (i, j, k, c)


def write_custom_medium(path, str_index, eps_inf, cell_range):
    with h5py.File(path, "a") as f:
        group = f.require_group("custom_medium")
        group["istr_ind"] = np.array([str_index], dtype=np.int32)
        medium = group.create_group(f"custom_{str_index:04d}")
        medium["eps_inf"] = eps_inf.astype(np.float32)
        medium["sigma"] = np.zeros_like(eps_inf, dtype=np.float32)
        medium["inds_range"] = np.asarray(cell_range, dtype=np.uint32)
        medium["subpixel"] = np.array([True, True, True])
        medium["subpixel_identifier"] = np.array([0], dtype=np.uint32)
        medium["dispersive"] = np.array([False, False, False])
        medium["modulation_frequency"] = np.zeros(3, dtype=np.float32)


def test_custom_medium_values_land_in_their_own_cells(tmp_path):
    shape = (6, 5, 4)
    lines = [np.cumsum(np.r_[0.0, np.linspace(0.5, 1.5, m)]) for m in shape]  # non-uniform
    values = np.random.default_rng(2).uniform(1.5, 5.0, size=shape + (3,))
    document = spec_document(structures=[box(4, 0, [-1, -1, -1], [20, 20, 20])], media=[{"type": "Custom"}])
    document["simulation_bounds"] = [[0, 0, 0], [float(line[-1]) for line in lines]]
    job = make_job(tmp_path, lines=lines, document=document, freqs=[1e14, 2e14],
                   subdomains={"low": [0, 2, 0, 5, 0, 4], "high": [2, 6, 0, 5, 0, 4]})
    write_custom_medium(job.hdf5_file, 4, values, [0, 6, 0, 5, 0, 4])
    result = run_kalvorn(job)
    assert (result.status, result.stderr) == (0, "")
    with h5py.File(job.file_out, "r") as f:
        eps = np.concatenate([f["low/eps"][...], f["high/eps"][...]], axis=1).reshape(2, *shape, 3, 3)
    for c in range(3):
        assert np.array_equal(eps[..., c, c].real, np.broadcast_to(values[..., c].astype(np.float32), (2,) + shape))


def rich_scene(n, pec_edges=True):
    """Dielectric half-space, sphere and a conformal PEC box with edge correction."""
    structures = [box(0, 0, [-1, -1, -1], [0.41 * n, n + 1, n + 1]),
                  sphere(1, 1, (0.51 * n, 0.49 * n, 0.52 * n), 0.29 * n),
                  box(2, 2, [0.66 * n, 0.15 * n, 0.33 * n], [0.95 * n, 0.76 * n, 0.71 * n])]
    media = [dielectric(2.0), dielectric(5.0), {"type": "PEC", "name": "pec"}]
    document = cube_document(n, structures, media)
    document["subpixel_method"]["pec"]["edge_singularity_correction"] = pec_edges
    return document


def test_split_subdomains_and_repeated_runs_give_identical_cells(tmp_path):
    n = 8
    lines = [np.linspace(0, n, n + 1), np.cumsum(np.r_[0, np.linspace(0.6, 1.4, n)]), np.linspace(0, n, n + 1)]
    document = rich_scene(n)
    document["simulation_bounds"] = [[0, 0, 0], [n, float(lines[1][-1]), n]]
    (tmp_path / "whole").mkdir()
    whole = run_tensors(tmp_path / "whole", document, lines, freqs=(1e14, 2e14), scheme=0)
    pieces = {"a": [0, 3, 0, 8, 0, 8], "b": [3, 8, 0, 5, 0, 8], "c": [3, 8, 5, 8, 0, 4], "d": [3, 8, 5, 8, 4, 8]}
    (tmp_path / "split").mkdir()
    split = run_tensors(tmp_path / "split", document, lines, subdomains=pieces, freqs=(1e14, 2e14), scheme=0)
    (tmp_path / "again").mkdir()
    again = run_tensors(tmp_path / "again", document, lines, freqs=(1e14, 2e14), scheme=0)
    for a, b, c in zip(whole, split, again):
        assert a.tobytes() == b.tobytes()
        assert a.tobytes() == c.tobytes()
    # The scene was averaged: conductor, dielectrics and mixed cells.
    eps = whole[0][0, ..., 0, 0].real
    assert (eps == PEC_VALUE).any() and (eps == 2).any() and (eps == 5).any()
    assert ((eps > 2.01) & (eps < 4.99)).sum() > 20


@pytest.mark.parametrize("scheme", [0, 2])
def test_repeated_runs_are_bit_identical(tmp_path, scheme):
    n = 8
    outputs = []
    for run in range(2):
        directory = tmp_path / str(run)
        directory.mkdir()
        job = make_job(directory, lines=[np.linspace(0, n, n + 1)] * 3, document=rich_scene(n), freqs=[1e14, 3e14])
        result = run_kalvorn(job, scheme)
        assert result.status == 0, result.stderr
        with h5py.File(job.file_out, "r") as f:
            outputs.append((f["sub/eps"][...].tobytes(), f["sub/mu"][...].tobytes()))
    assert outputs[0] == outputs[1]


def test_pec_conformal_values_in_range_and_edge_factor_only_next_to_edges(tmp_path):
    n = 12
    # Edges along z through grid nodes (x and y faces on grid planes).
    lo, hi = np.array([3.0, 2.0, 4.4]), np.array([9.0, 9.0, 7.6])
    results = {}
    for edges in (False, True):
        document = cube_document(n, [box(0, 0, lo, hi)], [{"type": "PEC", "name": "pec"}])
        document["subpixel_method"]["pec"]["edge_singularity_correction"] = edges
        directory = tmp_path / str(edges)
        directory.mkdir()
        results[edges] = run_tensors(directory, document, [np.arange(n + 1.0)] * 3)
    eps, mu = results[False]
    diagonal = np.einsum("...cc->...c", eps[0]).real
    assert np.all(np.einsum("...cc->...c", eps[0]).imag == 0)
    # Open components next to the conductor grow by 1 / (1 - open share):
    # at least 1 and at most 2^11; inside the conductor, the PEC value.
    conformal = (diagonal != 1) & (diagonal != PEC_VALUE)
    assert conformal.sum() > 50
    assert np.all((diagonal[conformal] > 1) & (diagonal[conformal] <= 2048))
    mu_diagonal = np.einsum("...cc->...c", mu[0]).real
    cut = (mu_diagonal != 1) & (mu_diagonal != PEC_VALUE)
    assert cut.sum() > 50 and np.all((mu_diagonal[cut] > 0) & (mu_diagonal[cut] < 1))

    # The edge factors change only components whose edge or face lies within
    # a cell of one of the box's twelve edges.
    changed_eps = np.any(results[True][0] != eps, axis=(0, 4, 5))
    changed_mu = np.any(results[True][1] != mu, axis=(0, 4, 5))
    assert changed_eps.any() and changed_mu.any()
    cells = np.stack(np.meshgrid(*[np.arange(n)] * 3, indexing="ij"), axis=-1) + 0.5
    near_faces = (np.abs(cells[..., :, None] - np.stack([lo, hi], axis=-1)) < 1.5).any(axis=-1)
    near_edge = near_faces[..., 0] & near_faces[..., 1]
    assert not np.any(changed_eps & ~near_edge)
    assert not np.any(changed_mu & ~near_edge)


FULLY_ANISOTROPIC = {"type": "FullyAnisotropic", "name": "crystal",
                     "permittivity": [4.0, 0.5, 0.25, 0.5, 3.0, 0.0, 0.25, 0.0, 2.0], "conductivity": [0.0] * 9}
CRYSTAL = np.array(FULLY_ANISOTROPIC["permittivity"]).reshape(3, 3)
# The crystal's diagonal averaged with vacuum: inv((inv(A) + I) / 2).
CRYSTAL_WITH_VACUUM = np.diagonal(np.linalg.inv(0.5 * (np.linalg.inv(CRYSTAL) + np.eye(3))))

# A crystal box next to a PEC box: touching one face, overlapping, or one
# cell apart; (scene, PEC method, a cell inside the crystal, a cell in the PEC).
CRYSTAL_AND_PEC = {
    "touching face, staircase": ([[1.5, 1.5, 1.5], [4.0, 6.5, 6.5]], [[4.0, 2.5, 2.5], [6.5, 5.5, 5.5]],
                                 "Staircasing", (2, 3, 3), (5, 3, 3)),
    "touching face, conformal": ([[1.5, 1.5, 1.5], [4.0, 6.5, 6.5]], [[4.0, 2.5, 2.5], [6.5, 5.5, 5.5]],
                                 "PECConformal", (2, 3, 3), (5, 3, 3)),
    "overlapping, conformal": ([[0.4, 2.4, 0.3], [7.5, 7.9, 6.1]], [[3.0, 1.6, 5.2], [5.9, 7.1, 6.5]],
                               "PECConformal", (1, 4, 2), (4, 4, 5)),
    "one cell apart, conformal": ([[-1, -1, -1], [3.0, 9, 9]], [[3.7, 2.3, 2.6], [5.9, 5.4, 5.7]],
                                  "PECConformal", (1, 4, 4), (4, 4, 4)),
}


@pytest.mark.parametrize("field, value", [("permittivity", 1e38), ("conductivity", -3.5e38)],
                         ids=["huge permittivity", "huge negative conductivity"])
def test_fully_anisotropic_overflow_is_the_internal_error(tmp_path, field, value):
    # Averaging such a tensor against vacuum overflows single precision: the
    # job must fail as the scalar path does, not write non-finite tensors.
    crystal = dict(FULLY_ANISOTROPIC)
    crystal[field] = [value if r == c else 0.0 for r in range(3) for c in range(3)]
    if field == "conductivity":
        crystal["permittivity"] = [1.0 if r == c else 0.0 for r in range(3) for c in range(3)]
    n = 4
    document = cube_document(n, [box(0, 0, [0.5, 0.5, 0.5], [2.3, 2.6, 2.7])], [crystal])
    job = make_job(tmp_path, lines=[np.arange(n + 1.0)] * 3, document=document, freqs=(1e14,))
    result = run_kalvorn(job, 1)
    assert (result.status, result.stderr) == (1, INTERNAL_ERROR)
    assert sorted(os.listdir(tmp_path)) == ["freqs.h5", "input.h5", "spec.json"]


@pytest.mark.parametrize("case", list(CRYSTAL_AND_PEC))
def test_fully_anisotropic_box_next_to_pec(tmp_path, case):
    # Each tensor row comes from its own component's media: a crystal row
    # (its diagonal averaged against vacuum at an interface), or a single
    # diagonal value of a conductor or an open component next to it.
    crystal, pec, method, in_crystal, in_pec = CRYSTAL_AND_PEC[case]
    n = 8
    structures = [box(0, 0, *crystal), box(1, 1, *pec)]
    document = cube_document(n, structures, [FULLY_ANISOTROPIC, {"type": "PEC", "name": "pec"}],
                             pec={"type": method, "edge_singularity_correction": False})
    eps, _ = run_tensors(tmp_path, document, [np.arange(n + 1.0)] * 3)
    eps = eps[0]
    assert np.all(np.isfinite(eps)) and np.all(eps.imag == 0)
    assert np.array_equal(eps[in_crystal], CRYSTAL.astype(np.complex64))
    assert np.all(np.diagonal(eps[in_pec]) == PEC_VALUE)
    mixed = 0
    for cell in eps.real.reshape(-1, 3, 3):
        rows = []
        for c in range(3):
            others = [d for d in range(3) if d != c]
            if np.array_equal(cell[c, others], CRYSTAL[c, others].astype(np.float32)):
                assert np.isclose(cell[c, c], CRYSTAL[c, c], rtol=1e-6) or \
                    np.isclose(cell[c, c], CRYSTAL_WITH_VACUUM[c], rtol=1e-5), cell
                rows.append("crystal")
            else:
                assert np.all(cell[c, others] == 0), cell
                assert cell[c, c] == PEC_VALUE or 1 <= cell[c, c] <= 2048, cell
                rows.append("scalar")
        mixed += len(set(rows)) > 1
    assert mixed > 0
