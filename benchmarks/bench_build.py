"""Cold build of the extension modules: CPU and wall time of a fresh build folder.

    python benchmarks/bench_build.py [--rounds 2] [--cores 0,1] [SOURCE_DIR ...]

Configures each source tree (default: this checkout; give a second checkout to compare two
versions) in a new temporary folder as a Release build and builds it with 2 jobs pinned to two
cores, the trees taken in turn round by round, so that a machine shared with other work
weighs on each alike. Prints per build the wall time and the CPU time (user + system) of the
build and all its compilers, then the slowest steps of the last round from ninja's log.
Run with the interpreter of a set-up environment (it needs cmake, ninja and pybind11; the
stub step imports the modules, so the stand-ins must be installed).
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def tool(name):
    found = shutil.which(name, path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    if found is None:
        sys.exit("bench_build: %s not found beside %s or on PATH" % (name, sys.executable))
    return found


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def cold_build(source, folder, cores):
    import pybind11

    cmake = tool("cmake")
    subprocess.run([cmake, "-S", source, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DPython_EXECUTABLE=" + sys.executable, "-Dpybind11_DIR=" + pybind11.get_cmake_dir(),
                    "-DCMAKE_MAKE_PROGRAM=" + tool("ninja")],
                   check=True, stdout=subprocess.DEVNULL)
    cpu, start = children_cpu(), time.perf_counter()
    subprocess.run(["taskset", "-c", cores, cmake, "--build", folder, "-j2"], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start, children_cpu() - cpu


def slowest_steps(folder, count=12):
    steps = []
    with open(os.path.join(folder, ".ninja_log")) as log:
        for line in log:
            if line.startswith("#"):
                continue
            begin, end, _, output = line.split("\t")[:4]
            steps.append(((int(end) - int(begin)) / 1000.0, output.strip()))
    return sorted(steps, reverse=True)[:count]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sources", nargs="*", default=[ROOT])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cores", default="0,1")
    args = parser.parse_args()
    results = {source: [] for source in args.sources}
    with tempfile.TemporaryDirectory(prefix="corvane-cold-build-") as scratch:
        for round_number in range(args.rounds):
            for number, source in enumerate(args.sources):
                folder = os.path.join(scratch, "build-%d" % number)
                shutil.rmtree(folder, ignore_errors=True)
                wall, cpu = cold_build(source, folder, args.cores)
                results[source].append((wall, cpu))
                print("round %d  %-40s  wall %6.1f s  cpu %6.1f s" % (round_number + 1, source, wall, cpu), flush=True)
        for number, source in enumerate(args.sources):
            walls, cpus = zip(*results[source])
            print("\n%s: wall %.1f-%.1f s, cpu %.1f-%.1f s; slowest steps of the last round (wall s):"
                  % (source, min(walls), max(walls), min(cpus), max(cpus)))
            for seconds, output in slowest_steps(os.path.join(scratch, "build-%d" % number)):
                print("  %6.1f  %s" % (seconds, output))


if __name__ == "__main__":
    main()
