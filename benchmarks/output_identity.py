"""Output files of the benchmark scenes and of the example, compared bit for
bit: a speed change must leave every one of them identical.

  .venv/bin/python benchmarks/output_identity.py save DIR   # before the change
  .venv/bin/python benchmarks/output_identity.py compare DIR  # after it

The files of a 200^3 job take gigabytes, so `save` keeps, per file, the
SHA-256 of the raw bytes of every frequency and x plane of every dataset
(with the groups, shapes and dtypes), read element by element with h5py;
`compare` recomputes them and names the planes that differ.

The jobs are those of bench_gencoeffs.py and bench_surface.py (sphere, ring
with 256, 4,096 and 65,536 vertices, the torus mesh, the PEC box with edge
correction; schemes 0, 1 and 2; one and four frequencies; 200^3 grids split
into four subdomains) and the example (two subdomains, three frequencies).
They run side by side, one thread each. --quick leaves out the slowest jobs.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import h5py

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_gencoeffs as gencoeffs  # noqa: E402

# (scene, n, scheme, frequencies, ring vertices)
JOBS = [(scene, 100, scheme, 1, 256) for scene in ("sphere", "ring", "mesh", "pec") for scheme in (0, 1, 2)]
JOBS += [(scene, 100, 0, 4, 256) for scene in ("sphere", "ring", "mesh", "pec")]
JOBS += [("ring", 100, scheme, 1, 4096) for scheme in (0, 1, 2)]
JOBS += [("sphere", 200, 0, 4, 256), ("pec", 200, 0, 1, 256), ("sphere", 200, 1, 1, 256)]
SLOW = [("ring", 100, 0, 1, 65536), ("ring", 100, 1, 1, 65536), ("mesh", 200, 0, 1, 256)]


def job_name(job):
    scene, n, scheme, nfreq, vertices = job
    return f"{scene}{vertices if scene == 'ring' else ''}_n{n}_s{scheme}_f{nfreq}.h5"


def digests(path):
    """{group/dataset: {"shape", "dtype", "planes": [hex digest per (frequency, x plane)]}}"""
    found = {}
    with h5py.File(path, "r") as f:
        for group in f:
            for name in f[group]:
                data = f[group][name]
                planes = []
                for frequency in range(data.shape[0]):
                    for i in range(data.shape[1]):
                        planes.append(hashlib.sha256(data[frequency, i].tobytes()).hexdigest())
                found[f"{group}/{name}"] = {"shape": list(data.shape), "dtype": str(data.dtype), "planes": planes}
    return found


def run(job):
    scene, n, scheme, nfreq, vertices = job
    directory = tempfile.mkdtemp(prefix="output_identity_")
    try:
        paths, _ = gencoeffs.write_job(directory, scene, n, nfreq, vertices)
        gencoeffs.run_job(paths, scheme)
        return digests(paths[3])
    finally:
        shutil.rmtree(directory)


def run_example():
    directory = tempfile.mkdtemp(prefix="output_identity_example_")
    try:
        subprocess.run([sys.executable, os.path.join(ROOT, "examples", "main.py"), directory], check=True,
                       capture_output=True)
        return digests(os.path.join(directory, "eps.h5"))
    finally:
        shutil.rmtree(directory)


def differences(reference, now):
    """Where two files' digests differ, as text; empty when bit-identical."""
    if list(reference) != list(now):
        return [f"datasets {list(reference)} against {list(now)}"]
    found = []
    for key, ref in reference.items():
        new = now[key]
        if ref["shape"] != new["shape"] or ref["dtype"] != new["dtype"]:
            found.append(f"{key}: {ref['shape']} {ref['dtype']} against {new['shape']} {new['dtype']}")
            continue
        planes = [p for p, (a, b) in enumerate(zip(ref["planes"], new["planes"])) if a != b]
        if planes:
            nx = ref["shape"][1]
            where = ", ".join(f"f{p // nx} x{p % nx}" for p in planes[:4])
            found.append(f"{key}: {len(planes)} of {len(ref['planes'])} planes differ ({where} ...)")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["save", "compare"])
    parser.add_argument("directory")
    parser.add_argument("--quick", action="store_true", help="leave out the slowest jobs")
    parser.add_argument("--workers", type=int, default=6)
    args = parser.parse_args()
    jobs = JOBS + ([] if args.quick else SLOW)
    os.makedirs(args.directory, exist_ok=True)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        futures = {pool.submit(run, job): job_name(job) for job in jobs}
        futures[pool.submit(run_example)] = "example.h5"
        for future in concurrent.futures.as_completed(futures):
            name = futures[future]
            found = future.result()
            stored = os.path.join(args.directory, name + ".json")
            if args.action == "save":
                with open(stored, "w") as f:
                    json.dump(found, f)
                print(f"saved {name}", flush=True)
                continue
            if not os.path.exists(stored):
                print(f"{name}: no reference in {args.directory}", flush=True)
                failed += 1
                continue
            with open(stored) as f:
                unequal = differences(json.load(f), found)
            failed += bool(unequal)
            print(f"{name}: {'identical' if not unequal else '; '.join(unequal)}", flush=True)
    if args.action == "compare":
        print(f"{len(jobs) + 1 - failed} identical, {failed} different")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
