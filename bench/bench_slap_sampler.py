"""SLAPSampler against Clifford & Clifford sampling and piquasso, in one run; then SLAP with feed-forward.

run: .venv/bin/python bench/bench_slap_sampler.py [--quick]

Each SLAPSampler call returns one count per output state, so its rate is printed beside the fixed cost of a call
that draws nothing (building the list of counts). Before any timing, the samplers are checked against the exact
output distribution of a small experiment (total-variation distance).
"""
import collections
import math
import os
import sys
import warnings

import numpy as np

import corvalith as cz
from _common import best_time, cpu_model, haar, peer, piquasso_sampler

QUICK = "--quick" in sys.argv
BUDGET = 0.5 if QUICK else 2.0  # seconds of sampling per Clifford figure
TARGET = 100  # SLAPSampler on one thread against piquasso, n = 8, m = 16

rng = np.random.default_rng(7)
warnings.filterwarnings("ignore", category=DeprecationWarning)
pq = peer("piquasso")


def slap_sampler(u):
    x = cz.SLAPSampler()
    x.set_unitary(u)
    return x


def exact(u, counts):
    s = cz.SLAP()
    s.set_unitary(u)
    s.set_input_state(cz.FockState(counts))
    return np.array(s.all_probabilities())


def piquasso(u, counts):
    return piquasso_sampler(pq, u, counts)


def states(m, n):
    """Every state of n photons in m modes in natural order, as count tuples."""
    if m == 1:
        return [(n,)]
    return [(k,) + rest for k in range(n, -1, -1) for rest in states(m - 1, n - k)]


def check_against_exact():
    u, counts, draws = haar(5, rng), [1, 1, 0, 1, 0], 20_000
    p = exact(u, counts)
    index = {s: i for i, s in enumerate(states(5, 3))}
    print(f"check: total-variation distance to the exact distribution of 3 photons in 5 modes, {draws} samples "
          f"(about {0.4 * math.sqrt(len(p) / draws):.3f} expected from sampling noise)")
    got = np.array(slap_sampler(u).sampling(cz.FockState(counts), draws)) / draws
    print(f"  {'SLAPSampler':<12} {0.5 * np.abs(got - p).sum():.3f}")
    if pq:
        few = 2000
        seen = collections.Counter(piquasso(u, counts)(few))
        tv = 0.5 * sum(abs(seen.get(s, 0) / few - p[i]) for s, i in index.items())
        print(f"  {'piquasso':<12} {tv:.3f} ({few} samples)")


def clifford_rate(u, counts, threads):
    saved = cz.Config.compute_max_thread_count
    cz.Config.compute_max_thread_count = threads
    try:
        c = cz.Clifford2017()
        c.set_unitary(u)
        c.set_input_state(cz.FockState(counts))
        count = 64
        c.samples(count)
        while True:
            elapsed = best_time(lambda: c.samples(count), repeat=1)
            if elapsed >= BUDGET / 4 or count >= 1 << 22:
                return count / best_time(lambda: c.samples(count), repeat=3)
            count = max(count * 2, int(count * BUDGET / 4 / max(elapsed, 1e-6)))
    finally:
        cz.Config.compute_max_thread_count = saved


def piquasso_rate(u, counts):
    """Samples per second beyond piquasso's set-up time per call, from calls of k and 3k shots."""
    draw = piquasso(u, counts)
    draw(1)
    k = 50 if QUICK else 100
    once = min(best_time(lambda: draw(k), repeat=1) for _ in range(2))
    thrice = min(best_time(lambda: draw(3 * k), repeat=1) for _ in range(2))
    return 2 * k / max(thrice - once, 1e-9)


def sampler_figures(u, counts, n_samples):
    """(samples per second over the whole call, the fixed cost of a call in seconds)."""
    x = slap_sampler(u)
    state = cz.FockState(counts)
    fixed = best_time(lambda: x.sampling(state, 0), repeat=3)
    whole = best_time(lambda: x.sampling(state, n_samples), repeat=1 if n_samples >= 10**6 else 3)
    return n_samples / whole, fixed, whole


def main():
    print(f"CPU: {cpu_model()}, {os.cpu_count()} hardware threads")
    check_against_exact()

    n, m = 8, 16
    u, counts = haar(m, rng), [1] * n + [0] * (m - n)
    samples = 10**5 if QUICK else 10**6
    rate, fixed, whole = sampler_figures(u, counts, samples)
    print(f"\nn={n} m={m} ({math.comb(m + n - 1, n):,} outputs), {samples:,} samples; samples/s")
    print(f"  SLAPSampler, 1 thread      {rate:>12,.0f}   ({whole:.3f} s per call, of which {fixed * 1e3:.1f} ms "
          "to list the counts)")
    one, every = clifford_rate(u, counts, 1), clifford_rate(u, counts, os.cpu_count() or 1)
    print(f"  Clifford2017, 1 thread     {one:>12,.0f}   (SLAPSampler {rate / one:.1f}x)")
    print(f"  Clifford2017, {os.cpu_count()} threads    {every:>12,.0f}   (SLAPSampler {rate / every:.1f}x)")
    if pq:
        reference = piquasso_rate(u, counts)
        verdict = "met" if rate / reference >= TARGET else "MISSED"
        print(f"  piquasso                   {reference:>12,.1f}   (SLAPSampler {rate / reference:,.0f}x; "
              f"target {TARGET}x {verdict})")

    n, m = 6, 12
    u, counts = haar(m, rng), [1] * n + [0] * (m - n)
    print(f"\nn={n} m={m} ({math.comb(m + n - 1, n):,} outputs): SLAPSampler per call")
    print(f"{'samples':>10} {'seconds':>9} {'samples/s':>14}")
    for exponent in range(3, 7 if QUICK else 8):
        rate, fixed, whole = sampler_figures(u, counts, 10**exponent)
        print(f"{10**exponent:>10,} {whole:>9.4f} {rate:>14,.0f}")
    print(f"fixed cost of a call (no sample): {fixed * 1e3:.2f} ms")

    print(f"\nSLAP with feed-forward, n={n} m={m}: output states per second")
    cases = {
        "no configurator": [],
        "one (measures 0-1, configures 2-5)": [(0, 1, 2)],
        "three chained": [(0, 1, 2), (2, 3, 4), (4, 5, 6)],
    }
    for name, layout in cases.items():
        s = cz.SLAP()
        s.set_unitary(u)
        s.set_input_state(cz.FockState(counts))
        for first, last, configured in layout:
            table = {(a, b): haar(4, rng) for a in range(3) for b in range(3) if (a + b) % 2 == 0}
            s.add_feed_forward_config(cz.ConfiguratorMap(first, last, configured, table, haar(4, rng)))

        def run():
            s.set_unitary(u)  # empties the cache, keeps the feed-forward list
            return s.all_amplitudes()

        outputs = len(run())
        print(f"  {name:<36} {outputs / best_time(run, repeat=5):>14,.0f}")


if __name__ == "__main__":
    main()
