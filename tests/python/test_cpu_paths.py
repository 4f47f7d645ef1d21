"""The BLAS that the extension links picks its kernels for the CPU at load
time. Each kernel set the machine can run is forced in turn (OpenBLAS's
OPENBLAS_CORETYPE) and the EME and vector-fitting tests, whose references
are independent of the BLAS, run again in a child process."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Kernel sets of OpenBLAS with the CPU flags they need, baseline first.
CORE_TYPES = [
    ("Prescott", {"sse3"}),
    ("Sandybridge", {"avx"}),
    ("Haswell", {"avx2", "fma"}),
    ("SkylakeX", {"avx512f", "avx512dq", "avx512vl", "avx512bw", "avx512cd"}),
]

REFERENCE_TESTS = ["test_eme_smatrix.py", "test_eme_stacking.py", "test_eme_overlap.py", "test_eme_basis.py",
                   "test_eme_interface.py", "test_vector_fit.py"]


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    if "pni" in flags:  # Linux's name for SSE3
                        flags.add("sse3")
                    return flags
    except OSError:
        pass
    return set()


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, cwd=HERE, timeout=300)


def extension_blas_architecture(env=None):
    """The kernel set of the OpenBLAS linked by the extension (not numpy's),
    or None when the extension links another BLAS."""
    out = run_python("""
        import numpy, threadpoolctl
        before = {i["filepath"] for i in threadpoolctl.threadpool_info()}
        import quelvox_extras.extension
        print([i.get("architecture") for i in threadpoolctl.threadpool_info()
               if i["filepath"] not in before and i["internal_api"] == "openblas"])
    """, env)
    assert out.returncode == 0, out.stderr
    found = eval(out.stdout)
    return found[0] if found else None


PATHS = [name for name, needed in CORE_TYPES if needed <= cpu_flags()]


@pytest.fixture(scope="module")
def openblas():
    if extension_blas_architecture() is None:
        pytest.skip("the extension does not link OpenBLAS")


@pytest.mark.parametrize("core", PATHS)
def test_reference_tests_pass_on_every_cpu_path(openblas, core):
    env = {"OPENBLAS_CORETYPE": core}
    assert extension_blas_architecture(env) == core
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *REFERENCE_TESTS],
                         capture_output=True, text=True, env={**os.environ, **env}, cwd=HERE, timeout=600)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-2000:]


def test_the_extension_starts_no_threads():
    # numpy's own BLAS starts its threads when numpy loads; the extension's
    # BLAS and its kernels must not add any.
    out = run_python("""
        import os
        import numpy as np
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        import quelvox_extras.extension as ext
        rng = np.random.default_rng(0)
        block = lambda: rng.standard_normal((3, 60, 60)) + 1j * rng.standard_normal((3, 60, 60))
        ext._eme_stack_smatrices(*[block() for _ in range(8)])
        f = np.linspace(1e9, 2e9, 200)
        ext._vector_fit(f, 1 / (-2j * np.pi * f[None, :] * 1e-9 + 1 + 3j), max_poles=4)
        print(before, threads())
    """)
    assert out.returncode == 0, out.stderr
    before, after = map(int, out.stdout.split())
    assert after == before
