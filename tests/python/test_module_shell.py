import os
import sys
import types

import pytest

import quelvox_extras.extension as ext
from refcheck import assert_no_leaks

FEATURES = {
    "local_subpixel",
    "BroadbandPulse",
    "terminal_transformation_matrix",
    "local_eme",
    "relax_courant",
    "dipole_emission",
}
PATHS = dict(json_file="a.json", hdf5_file="b.h5", frequency_file="c.h5", file_out="d.h5")


def test_module_identity():
    assert ext.__name__ == "quelvox_extras.extension"
    assert ext.__doc__ == "Extras plugin for Quelvox."
    assert ext.__version__ == "2.13.0.dev0"


def test_method_docstrings_open_with_signature():
    assert ext._gencoeffs.__doc__.splitlines()[:4] == [
        "_gencoeffs(json_file, hdf5_file, frequency_file, file_out, subpixel_scheme)",
        "---",
        "",
        "Generate permittivity distribution, including subpixel averaging.",
    ]
    assert ext._features.__doc__.splitlines()[:4] == [
        "_features()", "---", "", "Get a list of supported features."]


def test_features_is_a_fresh_set_and_ignores_arguments():
    first = ext._features()
    assert type(first) is set and first == FEATURES
    first.clear()
    assert ext._features(1, 2, x=3) == FEATURES


@pytest.fixture
def launcher(monkeypatch):
    """A fake package launcher recording its calls."""
    fake = types.ModuleType("quelvox_extras._gencoeffs")
    fake.calls = []
    fake.result = None

    def run_gencoeffs(*args, **kwargs):
        fake.calls.append((args, kwargs))
        if isinstance(fake.result, BaseException):
            raise fake.result
        return fake.result

    fake.run_gencoeffs = run_gencoeffs
    monkeypatch.setitem(sys.modules, "quelvox_extras._gencoeffs", fake)
    return fake


def test_gencoeffs_forwards_positional_and_keyword_calls(launcher):
    assert ext._gencoeffs("a.json", "b.h5", "c.h5", "d.h5", 1) is None
    assert ext._gencoeffs(**PATHS, subpixel_scheme=7) is None
    assert launcher.calls == [
        (("a.json", "b.h5", "c.h5", "d.h5", 1), {}),
        (("a.json", "b.h5", "c.h5", "d.h5", 7), {}),
    ]


def test_gencoeffs_accepts_str_subclasses_and_returns_none_for_any_result(launcher):
    class Path(str):
        pass

    launcher.result = {"anything": 1}
    assert ext._gencoeffs(Path("a.json"), "b.h5", "c.h5", "é.h5", 0) is None
    assert launcher.calls[0][0][0] == "a.json" and type(launcher.calls[0][0][0]) is str
    assert launcher.calls[0][0][3] == "é.h5"


@pytest.mark.parametrize(
    "override, named",
    [
        (dict(hdf5_file=3), "hdf5_file"),
        (dict(frequency_file=b"c.h5", file_out=None), "frequency_file"),
        (dict(json_file=1.0, file_out=2), "json_file"),
        (dict(file_out=["d.h5"]), "file_out"),
    ],
)
def test_gencoeffs_names_first_non_str_path(launcher, override, named):
    with pytest.raises(TypeError) as info:
        ext._gencoeffs(**{**PATHS, **override}, subpixel_scheme=0)
    assert str(info.value) == f"Argument '{named}' must be a string."
    assert launcher.calls == []


@pytest.mark.parametrize(
    "override, named",
    [
        (dict(file_out="result.h5\0.backup"), "file_out"),
        (dict(json_file="\0", hdf5_file=3), "json_file"),
        (dict(hdf5_file="b\udcff\0.h5"), "hdf5_file"),
    ],
)
def test_gencoeffs_refuses_an_embedded_null(launcher, override, named):
    with pytest.raises(ValueError) as info:
        ext._gencoeffs(**{**PATHS, **override}, subpixel_scheme=0)
    assert str(info.value) == f"Argument '{named}' contains an embedded null character."
    assert launcher.calls == []


def test_gencoeffs_passes_surrogate_escaped_names_on(launcher):
    # A file name that is not valid UTF-8, as os.listdir gives it.
    name = os.fsdecode(b"out\xff.h5")
    assert ext._gencoeffs("a.json", "b.h5", "c.h5", name, 0) is None
    assert launcher.calls == [(("a.json", "b.h5", "c.h5", name, 0), {})]


def test_gencoeffs_interpreter_argument_errors_name_gencoeffs(launcher):
    with pytest.raises(TypeError, match="gencoeffs"):
        ext._gencoeffs("a", "b", "c", "d")
    with pytest.raises(TypeError, match="gencoeffs"):
        ext._gencoeffs(**PATHS)
    with pytest.raises(TypeError):
        ext._gencoeffs("a", "b", "c", "d", "0")
    with pytest.raises(OverflowError):
        ext._gencoeffs("a", "b", "c", "d", 2**31)
    assert launcher.calls == []


def test_gencoeffs_passes_launcher_exception_through(launcher):
    class Failure(Exception):
        pass

    error = Failure("child failed")
    launcher.result = error
    with pytest.raises(Failure) as info:
        ext._gencoeffs(**PATHS, subpixel_scheme=0)
    assert info.value is error


def test_gencoeffs_missing_helper_raises_runtime_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "quelvox_extras._gencoeffs", None)
    with pytest.raises(RuntimeError) as info:
        ext._gencoeffs(**PATHS, subpixel_scheme=0)
    assert str(info.value) == (
        "Local subpixel gencoeffs subprocess helper could not be loaded: "
        "import of quelvox_extras._gencoeffs halted; None in sys.modules"
    )
    assert info.value.__cause__ is None


def test_gencoeffs_helper_without_printable_error(monkeypatch):
    class Unprintable(ImportError):
        def __str__(self):
            raise ValueError("no text")

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "quelvox_extras._gencoeffs":
                raise Unprintable()
            return None

    monkeypatch.delitem(sys.modules, "quelvox_extras._gencoeffs", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Finder(), *sys.meta_path])
    with pytest.raises(RuntimeError) as info:
        ext._gencoeffs(**PATHS, subpixel_scheme=0)
    assert str(info.value) == "Local subpixel gencoeffs subprocess helper could not be loaded"


def test_shell_functions_release_every_reference(launcher, monkeypatch):
    paths = ["a.json", "b.h5", "c.h5", "d.h5"]
    marker = object()
    launcher.run_gencoeffs = lambda *args: marker  # records nothing
    assert_no_leaks(lambda: ext._gencoeffs(*paths, 0), *paths, marker)
    assert_no_leaks(lambda: ext._features(marker), marker)

    def bad_path():
        with pytest.raises(TypeError):
            ext._gencoeffs(paths[0], marker, paths[2], paths[3], 0)

    assert_no_leaks(bad_path, marker)
    cut = "d\0.h5"

    def null_path():
        with pytest.raises(ValueError):
            ext._gencoeffs(*paths[:3], cut, 0)

    assert_no_leaks(null_path, cut)
    monkeypatch.setitem(sys.modules, "quelvox_extras._gencoeffs", None)

    def missing():
        with pytest.raises(RuntimeError):
            ext._gencoeffs(*paths, 0)

    assert_no_leaks(missing, *paths)
