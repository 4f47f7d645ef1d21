"""A coefficient job under faults from outside: a full disk, a symbolic link
as output path, and the caller or the job killed while it runs. Whatever
happens, the output directory holds either the new output or exactly the
earlier one, no temporary file, and no process of the job keeps running."""

import math
import os
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

from kalvorn_jobs import INTERNAL_ERROR, dielectric, make_job, run_child, run_kalvorn, spec_document

INPUTS = ["freqs.h5", "input.h5", "spec.json"]
EARLIER = b"the earlier output, kept byte for byte"
DEADLINE_SECONDS = 120.0

_FULL_DISK = """
import resource, signal, sys
from quelvox_extras import _kalvorn
# Writing past the limit then fails with EFBIG, as on a full disk.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[5])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
_kalvorn._gencoeffs(*sys.argv[1:5], 0)
"""


def poll(condition, what):
    deadline = time.monotonic() + DEADLINE_SECONDS
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.01)


@pytest.mark.parametrize("limit", [0, 2048, 12000], ids=["nothing fits", "header fits", "one dataset fits"])
def test_full_disk_leaves_no_file(tmp_path, limit):
    job = make_job(tmp_path)
    result = run_child(_FULL_DISK, *job.paths, str(limit))
    assert (result.status, result.stderr) == (1, INTERNAL_ERROR)
    assert sorted(os.listdir(tmp_path)) == INPUTS


def identity_output_holds(path):
    with h5py.File(path, "r") as f:
        eps = f["sub/eps"][...]
    return eps.shape == (3, 2, 3, 4, 9) and np.array_equal(eps[..., [0, 4, 8]], np.ones(eps.shape[:4] + (3,)))


@pytest.mark.parametrize("relative", [False, True], ids=["absolute link", "relative link"])
def test_symbolic_link_output_replaces_its_target(tmp_path, relative):
    job = make_job(tmp_path)
    store = tmp_path / "store"
    store.mkdir()
    target = store / "result.h5"
    target.write_bytes(EARLIER)
    # A chain of two links: out.h5 -> hop.h5 -> store/result.h5.
    os.symlink("store/result.h5" if relative else target, tmp_path / "hop.h5")
    os.symlink("hop.h5" if relative else tmp_path / "hop.h5", job.file_out)
    result = run_kalvorn(job)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert os.path.islink(job.file_out) and os.path.islink(tmp_path / "hop.h5")
    assert identity_output_holds(target)
    assert sorted(os.listdir(tmp_path)) == sorted(INPUTS + ["hop.h5", "out.h5", "store"])
    assert os.listdir(store) == ["result.h5"]


def test_dangling_link_output_creates_its_target(tmp_path):
    job = make_job(tmp_path)
    os.symlink("made.h5", job.file_out)
    assert run_kalvorn(job).status == 0
    assert os.path.islink(job.file_out) and identity_output_holds(tmp_path / "made.h5")


def slow_job(directory):
    """A job that spends seconds on its only subdomain: a sloped poly-slab of
    many vertices, so each cell's analysis is slow."""
    n, count = 30, 20000
    vertices = [[n / 2 + n / 3 * math.cos(2 * math.pi * k / count) * (1 + 0.1 * math.sin(74 * math.pi * k / count)),
                 n / 2 + n / 3 * math.sin(2 * math.pi * k / count)] for k in range(count)]
    slab = {"type": "PolySlab", "name": "slab", "str_index": 0, "mat_index": 0, "z_cent": n / 2,
            "z_size": n / 2, "vertices": vertices, "sidewall_angle": 0.1}
    document = spec_document(structures=[slab], media=[dielectric(4.0)])
    document["simulation_bounds"] = [[0, 0, 0], [n, n, n]]
    return make_job(directory, lines=[np.arange(n + 1.0)] * 3, document=document, freqs=(1e14,))


# A caller started from a background shell or under nohup inherits SIGINT or
# SIGHUP ignored; give it the dispositions of an interactive caller.
_CALLER = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGHUP, signal.SIG_DFL)
import quelvox_extras.extension as ext
ext._gencoeffs(*sys.argv[1:5], 1)
"""


def temporary_files(directory):
    return [name for name in os.listdir(directory) if name.endswith(".h5.tmp")]


def start_time(pid):
    """The process's start time, or None once it has ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in "ZX" else fields[19]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize(
    "target, sent",
    [
        ("caller", signal.SIGTERM),
        ("caller", signal.SIGKILL),
        ("caller", signal.SIGHUP),
        ("caller", signal.SIGINT),
        ("job", signal.SIGKILL),
    ],
    ids=["SIGTERM to the caller", "SIGKILL to the caller", "SIGHUP to the caller", "Ctrl-C in the caller",
         "SIGKILL to the job"],
)
def test_killed_job_leaves_the_earlier_output_alone(tmp_path, target, sent):
    job = slow_job(tmp_path)
    with open(job.file_out, "wb") as f:
        f.write(EARLIER)
    caller = subprocess.Popen([sys.executable, "-c", _CALLER, *job.paths], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, start_new_session=True)
    try:
        # The job's temporary file names the job's pid.
        poll(lambda: temporary_files(tmp_path), "the job's temporary file")
        job_pid = int(temporary_files(tmp_path)[0].split("-")[1])
        started = start_time(job_pid)
        assert started is not None
        os.kill(caller.pid if target == "caller" else job_pid, sent)
        poll(lambda: start_time(job_pid) != started, "the job to end")
        caller.wait(timeout=DEADLINE_SECONDS)
        if target == "job":
            assert caller.returncode == 1
            assert b"Permittivity generation failed (child exit status -9)" in caller.stderr.read()
    finally:
        try:
            os.killpg(caller.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        caller.wait()
        caller.stderr.close()
    assert sorted(os.listdir(tmp_path)) == sorted(INPUTS + ["out.h5"])
    with open(job.file_out, "rb") as f:
        assert f.read() == EARLIER
