"""The `_kalvorn` module: entry, driver, input checks and the output file."""

import os

import h5py
import numpy as np
import pytest

from kalvorn_jobs import INTERNAL_ERROR, make_job, run_child, run_kalvorn, spec_document, dielectric

IDENTITY = np.eye(3, dtype=np.complex64).reshape(9)


def own_files(directory):
    return sorted(name for name in os.listdir(directory))


def test_module_definition():
    result = run_child(
        "from quelvox_extras import _kalvorn as k\n"
        "print(k.__name__); print(k.__doc__); print(k._gencoeffs.__doc__); "
        "print(sorted(n for n in dir(k) if not n.startswith('__')))"
    )
    assert result.status == 0, result.stderr
    assert result.stdout.splitlines() == [
        "quelvox_extras._kalvorn",
        "Subprocess-only feature extension for Quelvox extras.",
        "Run local subpixel gencoeffs.",
        "['_gencoeffs']",
    ]


def test_empty_scene_writes_identity_tensors_in_the_file_layout(tmp_path):
    job = make_job(
        tmp_path,
        lines=[np.linspace(0, 1, 5), np.linspace(0, 2, 6), np.linspace(-1, 1, 7)],
        subdomains={"b": [0, 2, 1, 4, 2, 6], "a": [1, 3, 0, 1, 0, 2, 99, 99]},
        freqs=[1e14, 2e14, 3e14],
    )
    with h5py.File(job.hdf5_file, "a") as f:
        f["subdomains/not_a_group"] = np.zeros(6, dtype=np.int32)
    result = run_kalvorn(job)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert own_files(tmp_path) == ["freqs.h5", "input.h5", "out.h5", "spec.json"]

    with h5py.File(job.file_out, "r") as f:
        assert list(f) == ["a", "b"]
        assert dict(f.attrs) == {}
        # "span_inds" beyond six values is ignored.
        expected = {"b": (3, 2, 3, 4, 9), "a": (3, 2, 1, 2, 9)}
        for name, shape in expected.items():
            group = f[name]
            assert list(group) == ["eps", "mu"] and dict(group.attrs) == {}
            for field in ("eps", "mu"):
                dataset = group[field]
                assert dataset.shape == shape and dataset.maxshape == shape
                assert dataset.chunks is None and dataset.compression is None
                assert dict(dataset.attrs) == {}
                h5type = dataset.id.get_type()
                assert h5type.get_class() == h5py.h5t.COMPOUND and h5type.get_size() == 8
                members = [
                    (h5type.get_member_name(i), h5type.get_member_offset(i), h5type.get_member_type(i))
                    for i in range(h5type.get_nmembers())
                ]
                assert [(n, o) for n, o, _ in members] == [(b"r", 0), (b"i", 4)]
                assert all(t.get_class() == h5py.h5t.FLOAT and t.get_size() == 4 for _, _, t in members)
                values = dataset[...]
                assert values.dtype == np.complex64
                assert np.array_equal(values, np.broadcast_to(IDENTITY, shape))


def test_keyword_call_and_replacing_an_earlier_output(tmp_path):
    job = make_job(tmp_path)
    with open(job.file_out, "w") as f:
        f.write("not an HDF5 file")
    code = (
        "import sys\nfrom quelvox_extras import _kalvorn\n"
        "print(_kalvorn._gencoeffs(json_file=sys.argv[1], hdf5_file=sys.argv[2], "
        "frequency_file=sys.argv[3], file_out=sys.argv[4], subpixel_scheme=2))"
    )
    result = run_child(code, *job.paths)
    assert (result.status, result.stdout, result.stderr) == (0, "None\n", "")
    with h5py.File(job.file_out, "r") as f:
        assert f["sub/eps"].shape == (3, 2, 3, 4, 9)
    assert own_files(tmp_path) == ["freqs.h5", "input.h5", "out.h5", "spec.json"]


@pytest.mark.parametrize(
    "subdomains, shape",
    [({}, None), ({"flat": [1, 1, 0, 3, 0, 4]}, (3, 0, 3, 4, 9))],
    ids=["no subdomains", "empty range"],
)
def test_empty_subdomain_list_and_empty_ranges(tmp_path, subdomains, shape):
    job = make_job(tmp_path, subdomains=subdomains)
    result = run_kalvorn(job)
    assert result.status == 0, result.stderr
    with h5py.File(job.file_out, "r") as f:
        if shape is None:
            assert list(f) == []
        else:
            assert f["flat/eps"].shape == shape and f["flat/mu"].shape == shape


def expect_internal_error(job, scheme=0, before=b"earlier result"):
    """The job ends with the internal error and leaves the earlier output alone."""
    with open(job.file_out, "wb") as f:
        f.write(before)
    result = run_kalvorn(job, scheme)
    assert result.status == 1
    assert result.stderr == INTERNAL_ERROR  # no newline
    with open(job.file_out, "rb") as f:
        assert f.read() == before
    assert own_files(job.directory) == ["freqs.h5", "input.h5", "out.h5", "spec.json"]


@pytest.mark.parametrize("scheme", [3, -1, 7])
def test_scheme_outside_0_to_2_ends_before_any_output(tmp_path, scheme):
    expect_internal_error(make_job(tmp_path), scheme)


def test_scheme_failure_creates_no_file(tmp_path):
    job = make_job(tmp_path)
    result = run_kalvorn(job, 3)
    assert (result.status, result.stderr) == (1, INTERNAL_ERROR)
    assert not os.path.exists(job.file_out)


def _edit(path, edit):
    with h5py.File(path, "a") as f:
        edit(f)


def _replace(group, name, values):
    del group[name]
    group[name] = values


INPUT_FAULTS = {
    "no frequency group": ("freq", lambda f: f.move("frequency", "other")),
    "no freqs": ("freq", lambda f: f.move("frequency/freqs", "frequency/other")),
    "empty freqs": ("freq", lambda f: _replace(f["frequency"], "freqs", np.zeros(0, np.float32))),
    "no subdomains group": ("input", lambda f: f.move("subdomains", "other")),
    "no span_inds": ("input", lambda f: f["subdomains/sub"].move("span_inds", "spans")),
    "float span_inds": ("input", lambda f: _replace(f["subdomains/sub"], "span_inds", np.array([0.0, 2, 0, 3, 0, 4]))),
    "five span values": ("input", lambda f: _replace(f["subdomains/sub"], "span_inds", np.array([0, 2, 0, 3, 0]))),
    "negative lower index": ("input", lambda f: _replace(f["subdomains/sub"], "span_inds", np.array([-1, 2, 0, 3, 0, 4]))),
    "reversed range": ("input", lambda f: _replace(f["subdomains/sub"], "span_inds", np.array([0, 2, 2, 1, 0, 4]))),
    "beyond the grid": ("input", lambda f: _replace(f["subdomains/sub"], "span_inds", np.array([0, 2, 0, 3, 0, 5]))),
    "int64 overflow": ("input", lambda f: _replace(f["subdomains/sub"], "span_inds", np.array([0, 2, 0, 3, 0, 2**40]))),
    "no grid group": ("input", lambda f: f.move("grid", "other")),
    "no grid z": ("input", lambda f: f.move("grid/z", "grid/w")),
    "one line": ("input", lambda f: _replace(f["grid"], "y", np.array([0.0], np.float32))),
    "non-finite line": ("input", lambda f: _replace(f["grid"], "x", np.array([0.0, np.nan, 1.0]))),
    "infinite line": ("input", lambda f: _replace(f["grid"], "x", np.array([0.0, 0.5, np.inf]))),
    "decreasing lines": ("input", lambda f: _replace(f["grid"], "y", np.array([0.0, 0.6, 0.5, 1.0]))),
    "equal in single precision": ("input", lambda f: _replace(f["grid"], "x", np.array([0.0, 1.0, 1.0 + 1e-9]))),
    "long subdomain name": ("input", lambda f: f["subdomains"].move("sub", "s" * 1024)),
}


@pytest.mark.parametrize("fault", list(INPUT_FAULTS))
def test_inconsistent_inputs_end_before_the_output_is_created(tmp_path, fault):
    job = make_job(tmp_path)
    which, edit = INPUT_FAULTS[fault]
    _edit(job.frequency_file if which == "freq" else job.hdf5_file, edit)
    expect_internal_error(job)


def test_missing_input_files_end_with_the_internal_error(tmp_path):
    job = make_job(tmp_path)
    os.remove(job.frequency_file)
    with open(job.frequency_file, "w") as f:
        f.write("garbage")
    expect_internal_error(job)


def test_longest_subdomain_name_is_kept(tmp_path):
    name = "n" * 1023
    job = make_job(tmp_path, subdomains={name: [0, 1, 0, 1, 0, 1]})
    # A member that is not a group is skipped, whatever the length of its name.
    with h5py.File(job.hdf5_file, "a") as f:
        f["subdomains/" + "d" * 1100] = np.zeros(6, dtype=np.int32)
    result = run_kalvorn(job)
    assert result.status == 0, result.stderr
    with h5py.File(job.file_out, "r") as f:
        assert list(f) == [name]


@pytest.mark.parametrize("target", ["missing_dir/out.h5", "."], ids=["no directory", "a directory"])
def test_output_that_cannot_be_written_is_the_internal_error(tmp_path, target):
    job = make_job(tmp_path)
    paths = job.paths[:3] + [os.path.join(str(tmp_path), target)]
    result = run_kalvorn(paths)
    assert (result.status, result.stderr) == (1, INTERNAL_ERROR)
    assert own_files(tmp_path) == ["freqs.h5", "input.h5", "spec.json"]


def test_specification_that_does_not_load_raises_runtime_error(tmp_path):
    job = make_job(tmp_path, document=UNSUPPORTED_GEOMETRY)
    with open(job.file_out, "wb") as f:
        f.write(b"earlier")
    result = run_kalvorn(job)
    assert result.status == 3
    assert result.stdout == "RuntimeError: Error generating permittivity distribution."
    assert result.stderr.endswith("Error loading simulation specification JSON file.\n")
    with open(job.file_out, "rb") as f:
        assert f.read() == b"earlier"


UNSUPPORTED_GEOMETRY = spec_document(
    structures=[{"type": "bad", "name": "odd", "str_index": 0, "mat_index": 0}],
    media=[dielectric(4.0)],
)

PATH_CODE = """
import sys
from quelvox_extras import _kalvorn
paths = sys.argv[1:5]
def attempt(*args, **kwargs):
    try:
        _kalvorn._gencoeffs(*args, **kwargs)
    except Exception as error:
        print(f"{type(error).__name__}: {error}")
attempt(paths[0], 3, paths[2], paths[3], 0)
attempt(1.0, paths[1], paths[2], None, 0)
attempt(*paths[:3], paths[3] + "\\0.h5", 0)
attempt(*paths[:4])
attempt(*paths[:4], "0")
attempt("\\ud800", 3, paths[2], None, 0)
class Path(str):
    pass
print(_kalvorn._gencoeffs(Path(paths[0]), *paths[1:3], paths[3].replace("out.h5", "é.h5"), 1))
"""


def test_path_arguments(tmp_path):
    job = make_job(tmp_path)
    result = run_child(PATH_CODE, *job.paths)
    assert result.status == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "TypeError: Argument 'hdf5_file' must be a string."
    assert lines[1] == "TypeError: Argument 'json_file' must be a string."
    assert lines[2].startswith("ValueError: ") and "file_out" in lines[2]
    assert lines[3].startswith("TypeError: ") and "gencoeffs" in lines[3]
    assert lines[4].startswith("TypeError: ")
    # Each path is checked and encoded before the next is looked at.
    assert lines[5].startswith("UnicodeEncodeError: ")
    assert lines[6] == "None"
    # The cut-short name was never written; the non-ASCII one was.
    assert own_files(tmp_path) == ["freqs.h5", "input.h5", "spec.json", "é.h5"]


LEAK_CODE = """
import sys
sys.path.insert(0, sys.argv[5])
from refcheck import assert_no_leaks
from quelvox_extras import _kalvorn
paths = sys.argv[1:5]
assert_no_leaks(lambda: _kalvorn._gencoeffs(*paths, 0), *paths, rounds=100)
def bad_type():
    try:
        _kalvorn._gencoeffs(paths[0], 5, paths[2], paths[3], 0)
    except TypeError:
        pass
def bad_nul():
    try:
        _kalvorn._gencoeffs(paths[0], paths[1], paths[2], paths[3] + "\\0", 0)
    except ValueError:
        pass
assert_no_leaks(bad_type, *paths)
assert_no_leaks(bad_nul, *paths)
print("ok")
"""


def test_gencoeffs_releases_every_reference(tmp_path):
    job = make_job(tmp_path, subdomains={"s": [0, 1, 0, 1, 0, 1]}, freqs=[1e14])
    result = run_child(LEAK_CODE, *job.paths, os.path.dirname(__file__))
    assert (result.status, result.stdout) == (0, "ok\n"), result.stderr


def test_loader_failure_releases_every_reference(tmp_path):
    job = make_job(tmp_path, document=UNSUPPORTED_GEOMETRY)
    code = LEAK_CODE.replace(
        "assert_no_leaks(lambda: _kalvorn._gencoeffs(*paths, 0), *paths, rounds=100)",
        "def failing():\n    try:\n        _kalvorn._gencoeffs(*paths, 0)\n    except RuntimeError:\n        pass\n"
        "assert_no_leaks(failing, *paths, rounds=50)",
    )
    result = run_child(code, *job.paths, os.path.dirname(__file__))
    assert (result.status, result.stdout) == (0, "ok\n"), result.stderr
