"""An earlier build timed against the current one in one run.

An earlier build is a folder holding a copy of an installed `corvane` package tree (for
instance `corvane` copied out of the virtual environment's site-packages before a change).
A module of the same name cannot be loaded twice into one interpreter, so a benchmark that
is given such a folder runs itself in child processes, the current build and the earlier one
in turn, round after round, each child timing its own native calls beside the lean
formulation; the parent gathers the best times and the spread over the rounds.

A child reads the folder from CORVANE_BENCH_BUILD (put first on the module path before
anything of the system is imported) and reports its figures on one line starting "RESULT ".
"""
import argparse
import json
import os
import subprocess
import sys

ENV = "CORVANE_BENCH_BUILD"
_results = {}


def use_build_of_environment():
    """Put the build named by the environment first on the module path (call before importing)."""
    folder = os.environ.get(ENV)
    if folder:
        if not os.path.isdir(os.path.join(folder, "corvane")):
            raise SystemExit("%s holds no corvane package" % folder)
        sys.path.insert(0, folder)


def record(label, native_times, lean_times=(), memory=None):
    """Times of one row (the lean side may have none); `memory`: peak bytes of (native, lean)."""
    _results[label] = {"native": list(native_times), "lean": list(lean_times)}
    if memory is not None:
        _results[label]["memory"] = list(memory)


def report_results():
    if os.environ.get(ENV) is not None:
        print("RESULT " + json.dumps(_results), flush=True)


def compare_rows(script, args):
    """--before of a benchmark whose --rows records its rows: the script's rows at the sizes of
    `args` (bonds, days, repeat), in children of this build and of the one in args.before."""
    print("this build against the earlier one in %s, %d child processes each, in turn\n" % (args.before, args.rounds))
    compare_builds(script, ["--rows", "--bonds", str(args.bonds), "--days", str(args.days), "--repeat", str(args.repeat)],
                   args.before, args.rounds)


def run_part(script, flag, bench):
    """The part of `script` named by `flag` (e.g. "--sizes"), timed by `bench(repeat)`; with
    --before FOLDER, this build and the earlier one in child processes in turn, --rounds each."""
    parser = argparse.ArgumentParser()
    parser.add_argument(flag, action="store_true")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--before", help="folder holding an earlier build's corvane package tree")
    parser.add_argument("--rounds", type=int, default=4, help="child processes per build with --before")
    args = parser.parse_args()
    if args.before:
        print("this build against the earlier one in %s, %d child processes each, in turn\n" % (args.before, args.rounds))
        compare_builds(os.path.abspath(script), [flag, "--repeat", str(args.repeat)], args.before, args.rounds)
    else:
        bench(args.repeat)


def compare_builds(script, args, folder, rounds):
    """Runs `script args` `rounds` times for each build (this one: the folder ""), alternating;
    prints per label the best native time of each build, the lean formulation's, both ratios
    and the spread of the per-round speed-up of this build over the earlier one. Returns the
    children's figures: {"now": [...], "before": [...]}, one {label: times} per round."""
    found = {"now": [], "before": []}
    for r in range(rounds):
        for side in (("now", "before") if r % 2 == 0 else ("before", "now")):
            env = dict(os.environ, **{ENV: "" if side == "now" else folder})
            out = subprocess.run([sys.executable, script] + args, env=env, capture_output=True, text=True)
            lines = [line for line in out.stdout.splitlines() if line.startswith("RESULT ")]
            if out.returncode != 0 or not lines:
                raise SystemExit("%s child failed:\n%s\n%s" % (side, out.stdout[-2000:], out.stderr[-4000:]))
            found[side].append(json.loads(lines[-1][len("RESULT "):]))
    print("%-40s %11s %11s %11s %9s %9s %s" % ("", "before", "now", "lean", "before", "now", "now vs before"))
    for label in found["now"][0]:
        now = [min(run[label]["native"]) for run in found["now"]]
        before = [min(run[label]["native"]) for run in found["before"]]
        per_round = [b / n for n, b in zip(now, before)]
        if not found["now"][0][label]["lean"]:
            print("%-40s %8.1f ms %8.1f ms %11s %9s %9s %.2fx (rounds %.2f-%.2fx); rounds: before %.1f-%.1f ms, "
                  "now %.1f-%.1f ms" % (label.strip(), min(before) * 1e3, min(now) * 1e3, "-", "-", "-",
                                        min(before) / min(now), min(per_round), max(per_round), min(before) * 1e3,
                                        max(before) * 1e3, min(now) * 1e3, max(now) * 1e3))
            _print_memory(label, found)
            continue
        lean = min(min(run[label]["lean"]) for side in found.values() for run in side)
        # the lean side's own ratio range: each round's lean over its native, both builds
        ratios_now = [min(run[label]["lean"]) / min(run[label]["native"]) for run in found["now"]]
        ratios_before = [min(run[label]["lean"]) / min(run[label]["native"]) for run in found["before"]]
        print("%-40s %8.1f ms %8.1f ms %8.1f ms %8.2fx %8.2fx %.2fx (rounds %.2f-%.2fx); lean ratio rounds: "
              "before %.2f-%.2fx, now %.2f-%.2fx"
              % (label.strip(), min(before) * 1e3, min(now) * 1e3, lean * 1e3, lean / min(before), lean / min(now),
                 min(before) / min(now), min(per_round), max(per_round), min(ratios_before), max(ratios_before),
                 min(ratios_now), max(ratios_now)))
        _print_memory(label, found)
    return found


def _print_memory(label, found):
    """Peak memory of a row, where its children measured it: the highest of each build's rounds."""
    runs = {side: [run[label]["memory"] for run in found[side] if "memory" in run[label]] for side in found}
    if not runs["now"] or not runs["before"]:
        return
    mib = [max(m[0] for m in runs["before"]) / 2 ** 20, max(m[0] for m in runs["now"]) / 2 ** 20]
    lean = [m[1] for side in runs.values() for m in side if len(m) > 1 and m[1] is not None]
    print("%-40s peak memory: before %.1f MiB, now %.1f MiB%s"
          % ("", mib[0], mib[1], ", lean %.1f MiB" % (max(lean) / 2 ** 20) if lean else ""))
    # a third figure, where a row has one: the native call's resident rise in a fresh process
    rise = [[m[2] for m in runs[side] if len(m) > 2] for side in ("before", "now")]
    if rise[0] and rise[1]:
        print("%-40s resident rise (fresh process): before %.1f MiB, now %.1f MiB"
              % ("", max(rise[0]) / 2 ** 20, max(rise[1]) / 2 ** 20))
