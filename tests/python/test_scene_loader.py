"""The simulation specification loader seen through `_kalvorn._gencoeffs`:
custom media written with h5py, and specifications that must not load."""

import json

import h5py
import numpy as np
import pytest

from kalvorn_jobs import INTERNAL_ERROR, dielectric, make_job, run_kalvorn, spec_document

LOAD_FAILED = "Error loading simulation specification JSON file.\n"


def whole_grid_box(str_index, mat_index, name="box"):
    return {"type": "Box", "name": name, "str_index": str_index, "mat_index": mat_index,
            "x_cent": 0.5, "y_cent": 0.5, "z_cent": 0.5, "x_span": 10, "y_span": 10, "z_span": 10}


def write_custom_medium(path, str_index, values, cell_range, **replace):
    """One custom medium as the host package writes it: eps_inf of shape
    (nx, ny, nz, 3), booleans as h5py stores them; `replace` swaps datasets
    (None drops one)."""
    eps_inf = np.asarray(values, dtype=np.float32)
    datasets = {
        "eps_inf": eps_inf,
        "sigma": np.zeros_like(eps_inf),
        "inds_range": np.asarray(cell_range, dtype=np.uint32),
        "subpixel": np.array([True, True, True]),
        "subpixel_identifier": np.array([0], dtype=np.uint32),
        "dispersive": np.array([False, False, False]),
        "modulation_frequency": np.zeros(3, dtype=np.float32),
    }
    datasets.update(replace)
    with h5py.File(path, "a") as f:
        group = f.require_group("custom_medium")
        if "istr_ind" not in group:
            group["istr_ind"] = np.array([str_index], dtype=np.int32)
        medium = group.create_group(f"custom_{str_index:04d}")
        for name, value in datasets.items():
            if value is not None:
                medium[name] = value


def custom_job(tmp_path, struct_index=3, **replace):
    document = spec_document(structures=[whole_grid_box(struct_index, 1)],
                             media=[dielectric(9.0), {"type": "Custom"}])
    job = make_job(tmp_path, document=document)
    write_custom_medium(job.hdf5_file, 3, np.array([[[[2.0, 3.0, 4.0]]]]), [0, 1, 0, 1, 0, 1], **replace)
    return job


def test_custom_medium_written_by_h5py_loads(tmp_path):
    # h5py's own layouts: a rank-4 eps_inf, booleans as an enum, int32 and
    # uint32 index data.
    job = custom_job(tmp_path)
    result = run_kalvorn(job)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    with h5py.File(job.file_out, "r") as f:
        assert f["sub/eps"].shape == (3, 2, 3, 4, 9)


CUSTOM_FAULTS = {
    "short eps_inf": dict(eps_inf=np.array([2.0, 3.0], dtype=np.float32)),
    "long sigma": dict(sigma=np.zeros(6, dtype=np.float32)),
    "no subpixel": dict(subpixel=None),
    "two subpixel flags": dict(subpixel=np.array([True, True])),
    "reversed range": dict(inds_range=np.array([1, 0, 0, 1, 0, 1], dtype=np.uint32)),
    "empty range": dict(inds_range=np.array([0, 0, 0, 1, 0, 1], dtype=np.uint32)),
    "five range values": dict(inds_range=np.array([0, 1, 0, 1, 0], dtype=np.uint32)),
    "no identifier": dict(subpixel_identifier=np.zeros(0, dtype=np.uint32)),
    "dispersive without poles": dict(dispersive=np.array([True, False, False])),
}


@pytest.mark.parametrize("fault", list(CUSTOM_FAULTS))
def test_inconsistent_custom_medium_fails_the_load(tmp_path, fault):
    job = custom_job(tmp_path, **CUSTOM_FAULTS[fault])
    result = run_kalvorn(job)
    assert result.status == 3
    assert result.stdout == "RuntimeError: Error generating permittivity distribution."
    lines = result.stderr.splitlines(keepends=True)
    assert lines[0].startswith("Error reading simulation specification: custom medium 'custom_medium/custom_0003'")
    assert lines[1:] == [LOAD_FAILED]


def test_structure_without_its_custom_medium_fails_the_load(tmp_path):
    result = run_kalvorn(custom_job(tmp_path, struct_index=4))
    assert result.status == 3
    assert result.stderr == (
        "Error reading simulation specification: structure 4 has a custom medium but no custom medium data.\n"
        + LOAD_FAILED
    )


def specification_job(tmp_path, document):
    job = make_job(tmp_path)
    with open(job.json_file, "w") as f:
        f.write(document if isinstance(document, str) else json.dumps(document))
    return job


BAD_SPECIFICATIONS = {
    "syntax error": '{"version": "1", ',
    "missing version": {k: v for k, v in spec_document().items() if k != "version"},
    "medium index out of range": spec_document(structures=[whole_grid_box(0, 1)], media=[dielectric(2.0)]),
    "negative medium index": spec_document(structures=[whole_grid_box(0, -1)], media=[dielectric(2.0)]),
    "sources not a list": spec_document(sources={}),
    "permittivity as text": spec_document(structures=[whole_grid_box(0, 0)], media=[dielectric("2")]),
}


@pytest.mark.parametrize("case", list(BAD_SPECIFICATIONS))
def test_unreadable_specification_fails_the_load(tmp_path, case):
    result = run_kalvorn(specification_job(tmp_path, BAD_SPECIFICATIONS[case]))
    assert result.status == 3
    assert result.stdout == "RuntimeError: Error generating permittivity distribution."
    lines = result.stderr.splitlines(keepends=True)
    assert len(lines) == 2 and lines[0].startswith("Error reading simulation specification: ")
    assert lines[1] == LOAD_FAILED


def test_malformed_geometry_names_the_structure(tmp_path):
    box = whole_grid_box(7, 0, name="slab")
    del box["y_span"]
    result = run_kalvorn(specification_job(tmp_path, spec_document(structures=[box], media=[dielectric(2.0)])))
    assert result.status == 3
    assert result.stderr == (
        "Error: unsupported or malformed geometry type 'Box'.\n"
        "Error loading structure index 7 (name='slab', type='Box'): unsupported or malformed geometry; "
        "rejecting simulation.\n" + LOAD_FAILED
    )


def test_deeply_nested_geometry_type_fails_the_load(tmp_path):
    # Written as text: the value nests deeper than json.dumps will go.
    depth = 100000
    box = whole_grid_box(2, 0, name="deep")
    box["type"] = "@"
    text = json.dumps(spec_document(structures=[box], media=[dielectric(2.0)]))
    text = text.replace('"@"', "[" * depth + '"Box"' + "]" * depth)
    result = run_kalvorn(specification_job(tmp_path, text))
    assert result.status == 3
    assert result.stderr == (
        "Error: unsupported or malformed geometry type '<array>'.\n"
        "Error loading structure index 2 (name='deep', type='<unknown>'): unsupported or malformed geometry; "
        "rejecting simulation.\n" + LOAD_FAILED
    )


def test_disallowed_method_type_is_the_internal_error(tmp_path):
    document = spec_document()
    document["subpixel_method"]["metal"] = {"type": "SurfaceImpedance"}
    result = run_kalvorn(specification_job(tmp_path, document))
    assert (result.status, result.stderr) == (1, INTERNAL_ERROR)


def test_structure_and_medium_named_infinity_load(tmp_path):
    # "Infinity" stands for 1e20 only where a number is read: the names stay
    # names, the span is 1e20.
    box = whole_grid_box(0, 0, name="Infinity")
    box["x_span"] = "Infinity"
    document = spec_document(structures=[box], media=[dielectric(2.0, name="Infinity")])
    job = specification_job(tmp_path, document)
    result = run_kalvorn(job)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    with h5py.File(job.file_out, "r") as f:
        eps = f["sub/eps"][...].reshape(-1, 3, 3)
    assert np.all(eps[:, 0, 0] == 2.0)


def cylinder(height):
    return {"type": "Cylinder", "axis": "z", "reference_plane": "bottom", "x_cent": 0.5, "y_cent": 0.5,
            "z_cent": 0.5, "radius": 0.3, "height": height}


MALFORMED_GEOMETRIES = {
    "negative height": (cylinder(-2), "Cylinder"),
    "rank-deficient transform": ({"type": "Transformed", "geometry": cylinder(0.5),
                                  "transform": [[1, 2, 0, 0], [2, 4, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]},
                                 "Transformed"),
    "5x5 transform": ({"type": "Transformed", "geometry": cylinder(0.5),
                       "transform": np.eye(5).tolist()}, "Transformed"),
    "3x4 transform": ({"type": "Transformed", "geometry": cylinder(0.5),
                       "transform": np.eye(4)[:3].tolist()}, "Transformed"),
}


@pytest.mark.parametrize("case", list(MALFORMED_GEOMETRIES))
def test_malformed_geometry_rejects_the_simulation(tmp_path, case):
    geometry, type_name = MALFORMED_GEOMETRIES[case]
    structure = dict(geometry, name="part", str_index=4, mat_index=0)
    result = run_kalvorn(specification_job(tmp_path, spec_document(structures=[structure],
                                                                   media=[dielectric(2.0)])))
    assert result.status == 3
    assert result.stderr == (
        f"Error: unsupported or malformed geometry type '{type_name}'.\n"
        f"Error loading structure index 4 (name='part', type='{type_name}'): unsupported or malformed "
        "geometry; rejecting simulation.\n" + LOAD_FAILED
    )
