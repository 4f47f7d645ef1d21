"""Costs that should follow the surface, not the volume or the tessellation,
in one run, each figure beside the one recorded before the speed work
(benchmarks/surface_baseline.json) and its target:

- the eps-4 sphere (radius 0.35 of a 1 um cube) at 100^3 and 200^3, ours
  (`_kalvorn._gencoeffs`, one thread) against an established FDTD package's
  sub-pixel-averaged set-up of the same sphere (Debian's python3-meep with the
  system Python, `Simulation.init_sim`, one thread; install it with
  `apt-get install python3-meep python3-matplotlib`; the comparison is skipped
  without it);
- the sloped poly-slab ring at 100^3 with 256, 4,096 and 65,536 vertices per
  outline, schemes 0 and 1;
- the 80,000-triangle torus mesh scene at 200^3;
- edge-index queries (circles of 10^4 to 10^6 edges) and triangle-mesh
  queries (tori of 10^4 to 10^6 triangles) with the bytes per triangle, from
  the C++ program bench_queries (built here, with -DQUELVOX_NATIVE=ON, in
  build/bench).

Run: .venv/bin/python benchmarks/bench_surface.py [--no-meep] [--record]
--record stores this run's figures as the baseline.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_gencoeffs as gencoeffs  # noqa: E402

BASELINE = os.path.join(HERE, "surface_baseline.json")
BUILD = os.path.join(ROOT, "build", "bench")
QUERIES = os.path.join(BUILD, "benchmarks", "bench_queries")
MEEP_PYTHON = "/usr/bin/python3"

# (key, label, unit, target as (kind, value) or None); "ratio" keys are
# derived from two measured figures.
ROWS = [
    ("sphere100.s0", "sphere 100^3, scheme 0", "s", None),
    ("sphere100.s1", "sphere 100^3, scheme 1", "s", None),
    ("sphere200.s0", "sphere 200^3, scheme 0", "s", None),
    ("sphere200.s1", "sphere 200^3, scheme 1", "s", None),
    ("meep100", "  peer init_sim 100^3", "s", None),
    ("meep200", "  peer init_sim 200^3", "s", None),
    ("ratio.meep100", "  peer / ours (scheme 0) at 100^3", "x", (">=", 30)),
    ("ratio.meep200", "  peer / ours (scheme 0) at 200^3", "x", (">=", 30)),
    ("ring256.s0", "ring 100^3, 256 vertices, scheme 0", "s", None),
    ("ring4096.s0", "ring 100^3, 4,096 vertices, scheme 0", "s", None),
    ("ring65536.s0", "ring 100^3, 65,536 vertices, scheme 0", "s", None),
    ("ratio.ring", "  4,096 / 256 vertices, scheme 0", "x", ("<=", 2)),
    ("ring256.s1", "ring 100^3, 256 vertices, scheme 1", "s", None),
    ("ring4096.s1", "ring 100^3, 4,096 vertices, scheme 1", "s", None),
    ("ring65536.s1", "ring 100^3, 65,536 vertices, scheme 1", "s", None),
    ("mesh200.s0", "mesh 200^3 (80k triangles), scheme 0", "s", None),
    ("edge10000.uniform", "edge index 10^4 edges, uniform", "us", None),
    ("edge10000.deep", "edge index 10^4 edges, deep inside", "us", None),
    ("edge100000.uniform", "edge index 10^5 edges, uniform", "us", ("<=", 1.5)),
    ("edge100000.deep", "edge index 10^5 edges, deep inside", "us", ("<=", 1.5)),
    ("edge1000000.uniform", "edge index 10^6 edges, uniform", "us", None),
    ("edge1000000.deep", "edge index 10^6 edges, deep inside", "us", None),
]
for n, label in ((10000, "10^4"), (100000, "10^5"), (1000000, "10^6")):
    ROWS += [
        (f"mesh{n}.bytes", f"mesh {label} triangles, bytes per triangle", "B", ("<=", 300)),
        (f"mesh{n}.build", f"mesh {label} triangles, build", "s", None),
        (f"mesh{n}.inside", f"mesh {label} triangles, inside test, uniform", "us", None),
        (f"mesh{n}.distance", f"mesh {label} triangles, signed distance, uniform", "us",
         ("<=", 15) if n == 1000000 else None),
        (f"mesh{n}.near", f"mesh {label} triangles, signed distance, near surface", "us", None),
    ]


def gencoeffs_seconds(name, n, scheme, ring_vertices=256):
    directory = tempfile.mkdtemp(prefix="bench_surface_")
    try:
        paths, _ = gencoeffs.write_job(directory, name, n, 1, ring_vertices)
        return gencoeffs.run_job(paths, scheme)["seconds"]
    finally:
        shutil.rmtree(directory)


def meep_seconds(n):
    result = subprocess.run([MEEP_PYTHON, "-c", gencoeffs.MEEP_CHILD, str(n)], capture_output=True, text=True,
                            env=dict(os.environ, OMP_NUM_THREADS="1"))
    if result.returncode != 0:
        print(f"  meep at {n}^3 failed: {result.stderr.strip()[-200:]}")
        return None
    return next(float(line.split()[-1]) for line in result.stdout.splitlines() if line.startswith("init_sim seconds"))


def build_queries():
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DQUELVOX_NATIVE=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "bench_queries"], check=True, stdout=subprocess.DEVNULL)


def query_figures():
    out = subprocess.run([QUERIES], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        f = line.split()
        if f[0] == "edge":
            figures[f"edge{f[1]}.uniform"], figures[f"edge{f[1]}.deep"] = float(f[2]), float(f[3])
        elif f[0] == "mesh":
            for key, value in zip(("bytes", "build", "inside", "distance", "near"), f[2:]):
                figures[f"mesh{f[1]}.{key}"] = float(value)
    return figures


def show(key, label, unit, target, now, before):
    value, old = now.get(key), before.get(key)
    cell = lambda v: f"{v:10.3f}" if v is not None else f"{'-':>10}"  # noqa: E731
    change = ""
    if value is not None and old is not None and value > 0 and unit in ("s", "us", "B"):
        change = f"{old / value:7.2f}x"
    verdict = ""
    if target is not None and value is not None:
        kind, limit = target
        met = value >= limit if kind == ">=" else value <= limit
        verdict = f"target {kind} {limit:g}: {'met' if met else 'NOT met'}"
    print(f"{label:<52} {unit:>2} {cell(old)} {cell(value)} {change:>8}  {verdict}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-meep", action="store_true")
    parser.add_argument("--record", action="store_true", help="store this run's figures as the baseline")
    args = parser.parse_args()
    before = {}
    if os.path.exists(BASELINE):
        with open(BASELINE) as f:
            before = json.load(f)["figures"]

    now = {}
    build_queries()
    now.update(query_figures())
    for n in (100, 200):
        for scheme in (0, 1):
            now[f"sphere{n}.s{scheme}"] = gencoeffs_seconds("sphere", n, scheme)
    for vertices in (256, 4096, 65536):
        for scheme in (0, 1):
            now[f"ring{vertices}.s{scheme}"] = gencoeffs_seconds("ring", 100, scheme, vertices)
    now["mesh200.s0"] = gencoeffs_seconds("mesh", 200, 0)
    meep = not args.no_meep and subprocess.run([MEEP_PYTHON, "-c", "import meep"], capture_output=True).returncode == 0
    if not meep and not args.no_meep:
        print("python3-meep is not installed for the system Python: the peer comparison is skipped")
    for n in (100, 200):
        if meep:
            seconds = meep_seconds(n)
            if seconds is not None:
                now[f"meep{n}"] = seconds
                now[f"ratio.meep{n}"] = seconds / now[f"sphere{n}.s0"]
    now["ratio.ring"] = now["ring4096.s0"] / now["ring256.s0"]

    print(f"\n{'one thread':<52} {'':>2} {'before':>10} {'now':>10} {'speed-up':>8}")
    for key, label, unit, target in ROWS:
        show(key, label, unit, target, now, before)
    if args.record:
        with open(BASELINE, "w") as f:
            json.dump({"figures": now}, f, indent=1, sort_keys=True)
            f.write("\n")
        print(f"recorded as the baseline in {BASELINE}")


if __name__ == "__main__":
    main()
