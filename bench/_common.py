"""Shared helpers of the benchmark scripts: timing, peers that may be missing, and the result table."""
import importlib
import pathlib
import sys
import timeit

import numpy as np

# The examples' helpers (the Haar recipe, the circuit wire format) serve the benchmarks too.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from haar import haar_unitary  # noqa: E402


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


def haar(m, rng):
    """examples/haar.py's Haar-random m x m unitary, in C order as the bindings take it without a copy."""
    return np.ascontiguousarray(haar_unitary(m, rng))


def piquasso_sampler(pq, u, counts):
    """A function of a shot count returning that many piquasso samples of the input counts through u, each a
    tuple of counts."""
    with pq.Program() as program:
        pq.Q(all) | pq.NumberState(counts)
        pq.Q(all) | pq.Interferometer(u)
        pq.Q(all) | pq.ParticleNumberMeasurement()
    simulator = pq.PassiveSimulator(d=len(counts))
    return lambda count: [tuple(int(k) for k in s) for s in simulator.execute(program, shots=count).samples]


def print_distribution_header():
    """The machine line and the column heads of the distribution benchmarks."""
    print(f"machine: {cpu_model()}")
    print(f"{'operation':<34} {'corvalith':>12} {'dict':>12} {'numpy':>12} {'lea':>12} {'vs dict':>8}")


def distribution_row(name, ours, reference, numpy_time=None, lea_time=None):
    """One line of the distribution benchmarks: our time beside the dict, NumPy and lea references."""
    def ms(t):
        return f"{t * 1e3:>10.2f}ms" if t else "           -"

    print(f"{name:<34} {ms(ours)} {ms(reference)} {ms(numpy_time)} {ms(lea_time)} {ratio(reference, ours)}")
