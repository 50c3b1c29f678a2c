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


def peak_memory(fn):
    """Peak bytes allocated through Python's allocators (NumPy and pandas included) by one call."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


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
