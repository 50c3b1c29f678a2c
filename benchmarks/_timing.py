"""Small timing helpers shared by the benchmark scripts (best-of-N wall time, time per category)."""
import functools
import time
import tracemalloc
from collections import defaultdict


def best_time(fn, repeat=7, number=None):
    """Best per-call seconds of `fn` over `repeat` rounds of `number` calls (auto-sized)."""
    if number is None:
        number, elapsed = 1, 0.0
        while True:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            elapsed = time.perf_counter() - start
            if elapsed > 0.05:
                break
            number *= 4
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def best_times_alternating(fns, repeat=7):
    """Best single-call seconds of each of `fns`, the calls taken in turn round by round, so
    that a change of the machine's load reaches every side alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def rounds_alternating(fns, repeat=7):
    """Seconds of every single call of each of `fns`, round by round, the calls taken in turn
    within a round (the order turned round every other round), so that a change of the
    machine's load reaches every side alike. One list of `repeat` times per function."""
    times = [[] for _ in fns]
    order = list(range(len(fns)))
    for r in range(repeat):
        for i in (order if r % 2 == 0 else order[::-1]):
            start = time.perf_counter()
            fns[i]()
            times[i].append(time.perf_counter() - start)
    return times


def ratio_spread(native_times, reference_times):
    """(ratio of the best times, lowest and highest ratio of the calls of one round)."""
    per_round = [r / n for n, r in zip(native_times, reference_times)]
    return min(reference_times) / min(native_times), min(per_round), max(per_round)


def growth_exponent(sizes, seconds):
    """Fitted exponent of seconds in size (1.0: linear)."""
    import math

    xs, ys = [math.log(s) for s in sizes], [math.log(t) for t in seconds]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def spread_row(label, native_times, reference_times, target=None, names=("native", "lean")):
    """One line: best times of both sides, the ratio of the best times and its range over rounds."""
    ratio, low, high = ratio_spread(native_times, reference_times)
    goal = "" if target is None else ("  target >= %.1fx: %s" % (target, "met" if ratio >= target else "MISSED"))
    print("%-44s %s %9.1f ms   %s %9.1f ms   %5.2fx (rounds %.2f-%.2fx)%s"
          % (label, names[0], min(native_times) * 1e3, names[1], min(reference_times) * 1e3, ratio, low, high, goal))
    return ratio


def peak_memory(fn):
    """Peak bytes allocated through Python's allocators (NumPy and pandas included) by one call."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def settle_allocator():
    """Put the C library's allocator where a long-running process leaves it once it has freed a
    large table: blocks up to 32 MiB come from the heap, and the heap is not handed back to the
    system after every call. In a fresh process the large temporaries of every call get new
    pages from the system otherwise, and their page faults weigh on the side that makes them
    (a pandas formulation's time at 4,000 days doubles); after a large table has come and gone
    (as later in a run of several parts) they do not. A no-op where the C library has no
    mallopt."""
    import ctypes

    try:
        mallopt = ctypes.CDLL("libc.so.6").mallopt
    except (OSError, AttributeError):
        return
    trim_threshold, mmap_threshold = -1, -3  # glibc's M_TRIM_THRESHOLD, M_MMAP_THRESHOLD
    mallopt(mmap_threshold, 32 * 2 ** 20)
    mallopt(trim_threshold, 64 * 2 ** 20)


def resident_rise(fn):
    """Rise of the process's peak resident size (VmHWM) over its resident size before one call
    of `fn`, in bytes; None where the peak cannot be reset (/proc/self/clear_refs)."""
    import ctypes
    import gc

    gc.collect()
    try:
        # Hand the heap's free pages back first, so that the call cannot hide in them.
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset VmHWM to the current resident size
    except OSError:
        return None

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
    before = status("VmRSS:")
    fn()
    return status("VmHWM:") - before


def row(label, native, reference, target=None):
    ratio = reference / native if native else float("inf")
    goal = "" if target is None else ("  target >= %.1fx: %s" % (target, "met" if ratio >= target else "MISSED"))
    print("%-46s native %10.1f us   reference %10.1f us   speed-up %6.1fx%s"
          % (label, native * 1e6, reference * 1e6, ratio, goal))


class Ledger:
    """Exclusive time per category: a wrapped call's time minus that of the wrapped calls
    it makes itself, so nested calls are counted once, in their own category."""

    def __init__(self):
        self.exclusive = defaultdict(float)
        self._stack = []

    def wrap(self, fn, category):
        if getattr(fn, "_ledger_wrapped", False):
            return fn

        @functools.wraps(fn)
        def timed(*args, **kwargs):
            start = time.perf_counter()
            self._stack.append(0.0)
            try:
                return fn(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - start
                nested = self._stack.pop()
                self.exclusive[category] += elapsed - nested
                if self._stack:
                    self._stack[-1] += elapsed

        timed._ledger_wrapped = True
        return timed

    def snapshot(self):
        return dict(self.exclusive)
