"""The package launcher and the end-to-end path through extension._gencoeffs."""

import os

import h5py
import numpy as np
import pytest

import quelvox_extras._gencoeffs as launcher
import quelvox_extras.extension as ext
from kalvorn_jobs import INTERNAL_ERROR, dielectric, make_job, spec_document


def test_extension_gencoeffs_runs_the_job_in_a_child(tmp_path, capfd):
    # Shell metacharacters in the path: the child gets an argument list.
    directory = tmp_path / "a b; echo 'x' $(true)"
    directory.mkdir()
    job = make_job(directory)
    assert ext._gencoeffs(*job.paths, 1) is None
    with h5py.File(job.file_out, "r") as f:
        eps = f["sub/eps"][...]
    assert eps.shape == (3, 2, 3, 4, 9)
    assert np.array_equal(eps, np.broadcast_to(np.eye(3, dtype=np.complex64).reshape(9), eps.shape))
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""


def test_failed_child_raises_with_its_error_text_and_status(tmp_path, capsys):
    job = make_job(tmp_path)
    with pytest.raises(RuntimeError) as info:
        ext._gencoeffs(*job.paths, 3)
    message = str(info.value)
    assert "exit status 1" in message and message.endswith(INTERNAL_ERROR)
    # The child's standard error also reached ours as it came.
    assert capsys.readouterr().err == INTERNAL_ERROR
    assert not os.path.exists(job.file_out)


def test_child_exception_reaches_the_caller_as_runtime_error(tmp_path, capsys):
    document = spec_document(structures=[{"type": "bad", "name": "odd", "str_index": 0, "mat_index": 0}],
                             media=[dielectric(2.0)])
    job = make_job(tmp_path, document=document)
    with pytest.raises(RuntimeError) as info:
        launcher.run_gencoeffs(*job.paths, 0)
    assert "Error generating permittivity distribution." in str(info.value)
    assert "Error loading simulation specification JSON file." in capsys.readouterr().err


def test_child_output_streams_are_forwarded(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(
        launcher,
        "_CHILD_PROGRAM",
        "import sys\nprint('out', sys.argv[1:])\nsys.stderr.write('é err')\n",
    )
    assert launcher.run_gencoeffs("a", "b", "c", "d", 2) is None
    captured = capsys.readouterr()
    assert captured.out == "out ['a', 'b', 'c', 'd', '2']\n"
    assert captured.err == "é err"


def test_without_a_console_a_chatty_child_still_finishes(monkeypatch):
    # More output than a pipe holds: the reader must keep draining it.
    monkeypatch.setattr(
        launcher,
        "_CHILD_PROGRAM",
        "import sys\nsys.stdout.write('x' * 300000)\nsys.stderr.write('y' * 300000 + 'end')\nsys.exit(2)\n",
    )
    monkeypatch.setattr("sys.stdout", None)
    monkeypatch.setattr("sys.stderr", None)
    with pytest.raises(RuntimeError) as info:
        launcher.run_gencoeffs("a", "b", "c", "d", 0)
    assert "exit status 2" in str(info.value) and str(info.value).endswith("yend")


def test_launcher_rejects_non_string_paths():
    with pytest.raises(TypeError):
        launcher.run_gencoeffs("a", b"b", "c", "d", 0)


def test_a_character_split_between_two_reads_arrives_whole():
    class Chunks:
        def __init__(self, *chunks):
            self.chunks = list(chunks)

        def read1(self, _size):
            return self.chunks.pop(0) if self.chunks else b""

        def close(self):
            pass

    class Sink(list):
        write = list.append

        def flush(self):
            pass

    encoded = "x é y".encode()
    sink, kept = Sink(), []
    launcher._forward(Chunks(encoded[:3], encoded[3:]), sink, kept)
    assert "".join(sink) == "x é y" and "".join(kept) == "x é y"
