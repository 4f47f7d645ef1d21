"""Runs permittivity-coefficient generation in a child process.

``quelvox_extras._kalvorn`` may end its process on an internal error, so it
never runs in the caller's own interpreter: this module starts a fresh
interpreter (the one running now) that imports it and runs one job.
"""

import codecs
import os
import re
import signal
import subprocess
import sys
import threading
import time

__all__ = ["run_gencoeffs"]

_CHILD_PROGRAM = (
    "import sys\n"
    "from quelvox_extras import _kalvorn\n"
    "_kalvorn._gencoeffs(*sys.argv[1:5], int(sys.argv[5]))\n"
)

# Run first in the child: the job never outlives this process. The kernel
# sends the child SIGTERM when its parent ends (the job then removes its
# temporary file and ends); a parent that ended before the request was made
# shows as a changed parent pid. SIGTERM and SIGHUP may have been ignored or
# blocked by whoever started the caller, so both are reset.
_CHILD_START = (
    "import os, signal, sys\n"
    "signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGTERM, signal.SIGHUP, signal.SIGINT))\n"
    "signal.signal(signal.SIGTERM, signal.SIG_DFL)\n"
    "signal.signal(signal.SIGHUP, signal.SIG_DFL)\n"
    "if sys.platform.startswith('linux'):\n"
    "    import ctypes\n"
    "    ctypes.CDLL(None, use_errno=True).prctl(1, ctypes.c_ulong(signal.SIGTERM))  # PR_SET_PDEATHSIG\n"
    "if os.getppid() != {parent}:\n"
    "    sys.exit(1)\n"
)

# How long a child asked to end (SIGTERM) gets before it is killed.
_STOP_GRACE_SECONDS = 10.0


def _temporary_name(pid):
    """The name under which the job with this pid writes its output, beside the
    output's (link-resolved) target; see the driver's OutputFile."""
    return re.compile(rf"\.kalvorn-{pid}-[0-9]+\.h5\.tmp")


def _remove_leftovers(file_out, pid):
    """Removes the temporary files of the ended child `pid` (still unreaped, so
    its pid is not reused meanwhile) that it could not remove itself."""
    directory = os.path.dirname(os.path.realpath(file_out))
    pattern = _temporary_name(pid)
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return
    for name in names:
        if pattern.fullmatch(name):
            try:
                os.unlink(os.path.join(directory, name))
            except OSError:
                pass


def _wait_ended(child, timeout=None):
    """Waits until the child has ended, without reaping it; False if it is
    still running after `timeout` seconds."""
    if timeout is None:
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        return True
    deadline = time.monotonic() + timeout
    while os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is None:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


def _stop(child):
    """Ends the unreaped child: SIGTERM first, so that it can remove its
    temporary file, then SIGKILL if it is still running after the grace period
    (or if the caller is interrupted again meanwhile)."""
    ended = False
    try:
        os.kill(child.pid, signal.SIGTERM)
        ended = _wait_ended(child, _STOP_GRACE_SECONDS)
    finally:
        if not ended:
            os.kill(child.pid, signal.SIGKILL)
            _wait_ended(child)


def _forward(stream, sink, keep=None):
    """Copies the child's output to `sink` as it arrives."""
    # A character may be split between two reads.
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    for chunk in iter(lambda: stream.read1(65536), b""):
        _emit(decoder.decode(chunk), sink, keep)
    _emit(decoder.decode(b"", final=True), sink, keep)
    stream.close()


def _emit(text, sink, keep):
    if not text:
        return
    if keep is not None:
        keep.append(text)
    if sink is None:  # no console (pythonw, daemons): keep draining the pipe
        return
    sink.write(text)
    sink.flush()


def run_gencoeffs(json_file, hdf5_file, frequency_file, file_out, subpixel_scheme):
    """Generates the permittivity distribution of one job in a child process.

    The child's standard output and error reach this process's
    ``sys.stdout`` and ``sys.stderr``. Returns None when the child succeeds;
    raises RuntimeError with the child's error text and exit status otherwise.
    """
    paths = [json_file, hdf5_file, frequency_file, file_out]
    for path in paths:
        if not isinstance(path, str):
            raise TypeError(f"Expected a path string, got {type(path).__name__}.")
    program = _CHILD_START.format(parent=os.getpid()) + _CHILD_PROGRAM
    command = [sys.executable, "-c", program, *paths, str(int(subpixel_scheme))]
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    errors = []
    readers = [
        threading.Thread(target=_forward, args=(child.stdout, sys.stdout), daemon=True),
        threading.Thread(target=_forward, args=(child.stderr, sys.stderr, errors), daemon=True),
    ]
    for reader in readers:
        reader.start()
    try:
        _wait_ended(child)
    except BaseException:
        # An interrupted caller must not leave the job running behind it.
        _stop(child)
        raise
    finally:
        # A child ended by a signal (SIGKILL, an out-of-memory kill) may have
        # left its temporary file; it is removed before the child is reaped.
        try:
            _remove_leftovers(file_out, child.pid)
        finally:
            status = child.wait()
            for reader in readers:
                reader.join()
    if status != 0:
        text = "".join(errors).strip()
        detail = f": {text}" if text else ""
        raise RuntimeError(f"Permittivity generation failed (child exit status {status}){detail}")
    return None
