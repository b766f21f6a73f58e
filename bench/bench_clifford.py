"""Clifford & Clifford sampling against piquasso on the same Haar-random unitaries, in one run.

run: .venv/bin/python bench/bench_clifford.py [--quick]

Prints samples per second of piquasso (its default threads; shots beyond its set-up time per call) and of ours for every thread count from 1 to the
hardware count, in double and single precision, with the ratios to piquasso. Before any timing, both samplers
are checked against the exact output distribution of a small experiment (total-variation distance).
"""
import collections
import itertools
import math
import os
import sys
import time
import warnings

import numpy as np

import corvalith as cz
from _common import cpu_model, haar, peer, piquasso_sampler

QUICK = "--quick" in sys.argv
CASES = [(12, 24), (20, 40), (16, 256)]  # (photons n, modes m), one photon in each of the first n modes
TARGETS = {(12, 24): {2: 100}, (20, 40): {2: 10, 8: 30}, (16, 256): {2: 10, 8: 30}}
BUDGET = 0.5 if QUICK else 2.0  # seconds of sampling per figure

rng = np.random.default_rng(7)
warnings.filterwarnings("ignore", category=DeprecationWarning)
pq = peer("piquasso")


def input_counts(n, m):
    return [1] * n + [0] * (m - n)


def thread_counts():
    hardware = os.cpu_count() or 1
    counts = [1]
    while counts[-1] * 2 < hardware:
        counts.append(counts[-1] * 2)
    return counts + [hardware] if hardware > 1 else counts


# ---- the two samplers: (unitary, input counts) -> function(count) -> sequence of samples

def ours(u, counts):
    c = cz.Clifford2017()
    c.set_unitary(u)
    c.set_input_state(cz.FockState(counts))
    return c.samples  # a BSSamples of FockState, which iterate over their occupation numbers


def piquasso(u, counts):
    return piquasso_sampler(pq, u, counts)


def rate(draw, first=1):
    """Samples per second: counts grow until one call takes a quarter of the budget, then the best of the calls
    that fit in the budget."""
    count = first
    draw(count)  # warm-up: pools, workspaces, imports
    while True:
        start = time.perf_counter()
        got = draw(count)
        elapsed = time.perf_counter() - start
        if elapsed >= BUDGET / 4 or count >= 1 << 24:
            break
        count = max(count * 2, int(count * (BUDGET / 4) / max(elapsed, 1e-6)))
    assert len(got) == count and sum(got[0]) == sum(got[-1])
    best = elapsed
    deadline = time.perf_counter() + BUDGET - elapsed
    while time.perf_counter() + best < deadline:
        start = time.perf_counter()
        draw(count)
        best = min(best, time.perf_counter() - start)
    return count / best


def marginal_rate(draw):
    """Samples per second beyond a fixed cost per call, and that cost: piquasso sets up each call for seconds at
    m = 256, which a large shot count would hide. Shot counts k and 3k grow until the 2k extra shots take half
    the budget; the best of two rounds of each is taken."""
    draw(1)
    k = 1
    while True:
        once = min(timed(draw, k) for _ in range(2))
        thrice = min(timed(draw, 3 * k) for _ in range(2))
        if thrice - once >= BUDGET / 2 or k >= 1 << 20:
            break
        k *= 2
    per_sample = max(thrice - once, 1e-9) / (2 * k)
    return 1 / per_sample, max(once - k * per_sample, 0.0)


def timed(draw, count):
    start = time.perf_counter()
    got = draw(count)
    elapsed = time.perf_counter() - start
    assert len(got) == count
    return elapsed


def exact_distribution(u, counts):
    inputs = [mode for mode, k in enumerate(counts) for _ in range(k)]
    out = {}
    for outputs in itertools.combinations_with_replacement(range(len(counts)), len(inputs)):
        occupation = tuple(outputs.count(j) for j in range(len(counts)))
        sub = np.ascontiguousarray(u[np.ix_(outputs, inputs)])
        norm = math.prod(math.factorial(k) for k in counts) * math.prod(math.factorial(k) for k in occupation)
        out[occupation] = abs(cz.permanent_cx(sub)) ** 2 / norm
    return out


def check_against_exact():
    u, counts, draws = haar(5, rng), [1, 1, 0, 1, 0], 2000
    exact = exact_distribution(u, counts)
    print(f"check: total-variation distance to the exact distribution of 3 photons in 5 modes, {draws} samples "
          f"(about {0.4 * math.sqrt(len(exact) / draws):.3f} expected from sampling noise)")
    for name, make in [("corvalith", ours), ("piquasso", piquasso if pq else None)]:
        if make is None:
            continue
        seen = collections.Counter(tuple(s) for s in make(u, counts)(draws))
        tv = 0.5 * sum(abs(seen[s] / draws - p) for s, p in exact.items())
        print(f"  {name:<10} {tv:.3f}")


def main():
    threads = thread_counts()
    print(f"CPU: {cpu_model()}, {os.cpu_count()} hardware threads; samples/s (ratio to piquasso)")
    check_against_exact()
    saved = cz.Config.compute_max_thread_count, cz.Config.use_single_precision
    head = f"{'n':>3} {'m':>4} {'precision':<9} {'piquasso':>9}" + "".join(f" {f'{t} thr':>17}" for t in threads)
    print(head)
    missed = []
    setups = []
    try:
        for n, m in CASES:
            u, counts = haar(m, rng), input_counts(n, m)
            reference, setup = marginal_rate(piquasso(u, counts)) if pq else (None, None)
            if pq:
                setups.append(f"n={n} m={m}: {setup:.2f} s")
            for single in (False, True):
                cz.Config.use_single_precision = single
                cells = []
                for t in threads:
                    cz.Config.compute_max_thread_count = t
                    figure = rate(ours(u, counts), first=8)
                    cells.append(f"{figure:>9.1f} ({figure / reference:>5.0f}x)" if reference else f"{figure:>17.1f}")
                    goal = TARGETS[(n, m)].get(t)
                    if reference and goal and not single and figure / reference < goal:
                        missed.append(f"n={n} m={m} {t} threads: {figure / reference:.1f}x < {goal}x")
                ref = f"{reference:>9.2f}" if reference and not single else f"{'':>9}"
                print(f"{n:>3} {m:>4} {'single' if single else 'double':<9} {ref}" + "".join(f" {c}" for c in cells),
                      flush=True)
    finally:
        cz.Config.compute_max_thread_count, cz.Config.use_single_precision = saved
    goals = "; ".join(f"n={n} m={m}: " + ", ".join(f"{g}x on {t} threads" for t, g in TARGETS[(n, m)].items())
                      for n, m in CASES)
    if setups:
        print("piquasso's figures leave out its set-up time per call:", "; ".join(setups))
    print(f"targets (double precision): {goals}")
    print("all targets met" if pq and not missed else "missed: " + "; ".join(missed) if missed else
          "targets not checked without piquasso")


if __name__ == "__main__":
    main()
