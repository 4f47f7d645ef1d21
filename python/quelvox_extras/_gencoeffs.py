"""Runs permittivity-coefficient generation in a child process.

``quelvox_extras._kalvorn`` may end its process on an internal error, so it
never runs in the caller's own interpreter: this module starts a fresh
interpreter (the one running now) that imports it and runs one job.
"""

import codecs
import subprocess
import sys
import threading

__all__ = ["run_gencoeffs"]

_CHILD_PROGRAM = (
    "import sys\n"
    "from quelvox_extras import _kalvorn\n"
    "_kalvorn._gencoeffs(*sys.argv[1:5], int(sys.argv[5]))\n"
)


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
    command = [sys.executable, "-c", _CHILD_PROGRAM, *paths, str(int(subpixel_scheme))]
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    errors = []
    readers = [
        threading.Thread(target=_forward, args=(child.stdout, sys.stdout), daemon=True),
        threading.Thread(target=_forward, args=(child.stderr, sys.stderr, errors), daemon=True),
    ]
    for reader in readers:
        reader.start()
    try:
        status = child.wait()
    except BaseException:
        # An interrupted caller must not leave the job running behind it.
        child.kill()
        child.wait()
        raise
    finally:
        for reader in readers:
            reader.join()
    if status != 0:
        text = "".join(errors).strip()
        detail = f": {text}" if text else ""
        raise RuntimeError(f"Permittivity generation failed (child exit status {status}){detail}")
    return None
