"""Runs one set-up step and shows on stderr, as it goes, what the step is doing.

    python scripts/progress.py --doing "installing the stand-ins" [--log FILE] -- COMMAND [ARG...]

The command's output (stdout and stderr together) is added whole to the log file; stderr shows
only the lines that say what is happening: the packages pip collects, downloads and
installs, the build's phases and each compiled or linked file with the build's counter.
When nothing was shown for a few seconds, a line says that the step is still running and
for how long (on a terminal one status line, rewritten in place). When the command fails,
its last lines follow and this runner exits with the command's status.

Standard library only: it runs with the interpreter that creates the environment, before
anything is installed.
"""
import argparse
import collections
import os
import queue
import re
import subprocess
import sys
import threading
import time

# Seconds without a shown line before a "still ..." line (CORVANE_PROGRESS_INTERVAL).
QUIET_LIMIT = float(os.environ.get("CORVANE_PROGRESS_INTERVAL", "4"))
TAIL = 40

BUILD_STEP = re.compile(r"^\s*\[(\d+)/(\d+)\] (.*)$")
COMPILED = re.compile(r"^Building CXX object CMakeFiles/[^/]+\.dir/(.*?)(\.o|\.gch)?$")
LINKED_MODULE = re.compile(r"^Linking CXX shared module package/(.*?)\.cpython[^/]*\.so$")
LINKED = re.compile(r"^Linking CXX \w+ library (.*)$")
BUILD_PHASE = re.compile(r"^\s*\*\*\* (Configuring CMake|Building project|Installing project|Making wheel)")
COLLECTING = re.compile(r"^Collecting (\S+)")
DOWNLOADING = re.compile(r"^\s*Downloading (\S+) \(([^)]*)\)")
WHEEL_NAME = re.compile(r"^([^-/]+)-([^-/]+)-.*\.whl$")
INSTALLING = re.compile(r"^Installing collected packages: (.*)$")
PROCESSING_WHEEL = re.compile(r"^Processing (\S+\.whl)")
BUILDING_WHEEL = re.compile(r"^\s*Building wheel for (\S+)(?!.*finished)")
PASSED = re.compile(r"^(ERROR|WARNING: Retrying)|stubgen: warning")


def wheel_name(path):
    """"pandas 1.5.3" for .../pandas-1.5.3-cp311-...whl; other names as they are."""
    name = path.rsplit("/", 1)[-1]
    wheel = WHEEL_NAME.match(name)
    return "%s %s" % (wheel.group(1), wheel.group(2)) if wheel else name


def shown_line(line, state):
    """The text to show for one line of the command's output, or None."""
    step = BUILD_STEP.match(line)
    if step:
        done, total, what = int(step.group(1)), int(step.group(2)), step.group(3)
        if done == 0:
            return None
        state["counter"] = "%d of %d build steps done" % (done, total)
        compiled = COMPILED.match(what)
        module = LINKED_MODULE.match(what)
        library = LINKED.match(what)
        if compiled and (compiled.group(2) == ".gch"):
            what = "precompiled the pybind11 and toolkit headers"
        elif compiled:
            what = "compiled " + compiled.group(1)
        elif module:
            what = "linked module " + module.group(1).replace("/", ".")
        elif library:
            what = "linked " + os.path.basename(library.group(1))
        return "  [%*d/%d] %s" % (len(str(total)), done, total, what)
    phase = BUILD_PHASE.match(line)
    if phase:
        return "  " + {"Configuring CMake": "configuring (CMake)",
                       "Building project": "compiling (%s parallel jobs)"
                                           % os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "default"),
                       "Installing project": "installing into the wheel",
                       "Making wheel": "making the wheel"}[phase.group(1)]
    found = COLLECTING.match(line)
    if found:
        return "  collecting " + found.group(1)
    found = DOWNLOADING.match(line)
    if found:
        return "    downloading %s (%s)" % (wheel_name(found.group(1)), found.group(2))
    found = PROCESSING_WHEEL.match(line)
    if found:
        return "  collecting %s (a local file)" % wheel_name(found.group(1))
    found = INSTALLING.match(line)
    if found:
        return "  installing " + found.group(1)
    found = BUILDING_WHEEL.match(line)
    if found:
        return "  building " + found.group(1)
    if PASSED.search(line):
        return line.strip()
    return None


def duration(seconds):
    seconds = int(seconds)
    return "%d s" % seconds if seconds < 60 else "%d min %02d s" % divmod(seconds, 60)


def run(doing, log_path, command):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    try:
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env)
    except OSError as exc:
        print("Could not start %s: %s" % (command[0], exc), file=sys.stderr)
        return 127
    lines = queue.Queue()

    def read():
        for raw in iter(proc.stdout.readline, b""):
            lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    log = open(log_path, "a", encoding="utf-8") if log_path else None
    if log:
        log.write("==== %s: %s\n" % (doing, " ".join(command)))
    tail = collections.deque(maxlen=TAIL)
    state = {}
    terminal = sys.stderr.isatty()
    status_shown = False
    start = last_shown = time.monotonic()

    def show(text):
        nonlocal status_shown, last_shown
        if status_shown:
            sys.stderr.write("\r\033[K")
            status_shown = False
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
        last_shown = time.monotonic()

    def still():
        nonlocal status_shown, last_shown
        text = "  ... still %s (%s" % (doing, duration(time.monotonic() - start))
        text += ", %s)" % state["counter"] if "counter" in state else ")"
        if terminal:
            sys.stderr.write("\r\033[K" + text)
            status_shown = True
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()
        last_shown = time.monotonic()

    try:
        while True:
            quiet = time.monotonic() - last_shown
            limit = 1.0 if terminal and status_shown else QUIET_LIMIT
            try:
                line = lines.get(timeout=max(limit - quiet, 0.05))
            except queue.Empty:
                still()
                continue
            if line is None:
                break
            tail.append(line)
            if log:
                log.write(line + "\n")
                log.flush()
            text = shown_line(line, state)
            if text is not None:
                show(text)
        status = proc.wait()
        if status < 0:          # ended by a signal: the shell's way of saying so
            status = 128 - status
    except KeyboardInterrupt:
        proc.wait()
        status = 130
    finally:
        if status_shown:
            sys.stderr.write("\r\033[K")
        if log:
            log.close()
    if status != 0 and status != 130:
        sys.stderr.write("".join(line + "\n" for line in tail))
        where = "; the whole output is in %s" % log_path if log_path else ""
        sys.stderr.write("Failed (exit %d) while %s%s.\n" % (status, doing, where))
    return status


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--doing", required=True, help="what the step does, e.g. 'installing the stand-ins'")
    parser.add_argument("--log", help="file that the whole output is added to")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    return run(args.doing, args.log, command)


if __name__ == "__main__":
    sys.exit(main())
