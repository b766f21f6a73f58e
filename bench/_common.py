"""Shared helpers of the benchmark scripts: timing, peers that may be missing, and the result table."""
import importlib
import timeit


def peer(name):
    """The peer module `name`, or None with a message when it is not installed (pip install '.[bench]')."""
    try:
        return importlib.import_module(name)
    except Exception as error:  # a peer may fail on import for reasons of its own, not only by being absent
        print(f"skipping peer {name}: {error.__class__.__name__}: {error}")
        return None


def best_time(fn, repeat=5, number=1):
    """The best wall time of one call, in seconds, over `repeat` rounds of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def ratio(reference, ours):
    return f"{reference / ours:>7.1f}x" if reference and ours else "      -"


def cpu_model():
    """The processor's model name from /proc/cpuinfo, for the header of a result table."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"
