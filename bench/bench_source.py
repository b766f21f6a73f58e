"""The photon source model against lightworks' emulator Source and against Clifford2017 sampling, in one run.

run: .venv/bin/python bench/bench_source.py

Workload: |1,1,1,1,0,0,0,0>, indistinguishability 0.92, g2 0.02, losses 0.2 (lightworks: purity 0.98,
brightness 0.8). Prints
- the input distribution (generate_distribution) and a full pass of the simple iterator beside lightworks
  building its input distribution (its public check_number builds it), after checking that both models give the
  same probabilities per photon number and per count of distinguishable photons where they coincide (g2 = 0);
- generate_separated_samples(10**5) beside Clifford2017.samples(10**5) of the perfect input, one thread;
- draws per second of both sampler forms for the six variants at n = 16, 64, 256 photons;
- arrangements per second of a full iterator pass at n = 8, 12 (C++ kernel).
"""
import pathlib
import subprocess
import time
from collections import defaultdict

import numpy as np

import corvalith as cz
from _common import best_time, cpu_model, haar, peer, ratio

COUNTS = [1, 1, 1, 1, 0, 0, 0, 0]
INDIST, G2, LOSSES = 0.92, 0.02, 0.2
lw = peer("lightworks")


def structure(photons_per_group):
    """(photons, distinguishable photons): a group of one photon is a distinguishable photon."""
    return sum(photons_per_group), sum(1 for k in photons_per_group if k == 1)


def ours_by_structure(source, fs):
    out = defaultdict(float)
    for groups, p in source.create_simple_iterator(fs):
        out[structure([g.n for g in groups if g.n])] += p
    return out


def lightworks_by_structure(lw_source, state):
    out = defaultdict(float)
    for annotated, p in lw_source._build_statistics(state).items():
        labels = defaultdict(int)
        for mode in annotated:
            for label in mode:
                labels[label] += 1
        out[structure(list(labels.values()))] += p
    return out


def distribution_table():
    fs = cz.FockState(COUNTS)
    source = cz.Source(1.0, G2, INDIST, LOSSES)
    print(f"Input distribution of |{','.join(map(str, COUNTS))}>, indistinguishability {INDIST}, g2 {G2}, "
          f"losses {LOSSES}; reference: lightworks.emulator.Source.check_number")
    if lw is not None:
        # Values first, where the models coincide: no multiphoton component.
        same = cz.Source(1.0, 0.0, INDIST, LOSSES)
        theirs = lightworks_by_structure(
            lw.emulator.Source(purity=1.0, brightness=1 - LOSSES, indistinguishability=INDIST,
                               probability_threshold=0.0), lw.State(COUNTS))
        mine = ours_by_structure(same, fs)
        worst = max(abs(mine.get(k, 0.0) - theirs.get(k, 0.0)) for k in set(mine) | set(theirs))
        assert worst < 1e-12, worst
        print(f"  g2 = 0: probabilities per (photons, distinguishable photons) agree within {worst:.1e}")
    lw_time = None
    if lw is not None:
        lw_source = lw.emulator.Source(purity=1 - G2, brightness=1 - LOSSES, indistinguishability=INDIST)
        state = lw.State(COUNTS)
        lw_time = best_time(lambda: lw_source.check_number(state), repeat=5)

    def full_pass():
        for _ in source.create_simple_iterator(fs):
            pass

    rows = [("generate_distribution", lambda: source.generate_distribution(fs)), ("full iterator pass", full_pass)]
    print(f"  {'ours':<24} {'corvalith':>12} {'lightworks':>12} {'ratio':>8}  (target 20x)")
    for name, fn in rows:
        t = best_time(fn, repeat=20, number=5)
        ref = f"{lw_time * 1e3:>9.3f} ms" if lw_time else f"{'-':>12}"
        print(f"  {name:<24} {t * 1e3:>9.3f} ms {ref} {ratio(lw_time, t)}")


def sampler_table():
    rng = np.random.default_rng(7)
    saved = cz.Config.compute_max_thread_count
    cz.Config.compute_max_thread_count = 1
    try:
        clifford = cz.Clifford2017()
        clifford.set_unitary(haar(8, rng))
        clifford.set_input_state(cz.FockState(COUNTS))
        sampler = cz.Source(1.0, G2, INDIST, LOSSES).create_sampler(cz.FockState(COUNTS))
        count = 10**5
        t_ours = best_time(lambda: sampler.generate_separated_samples(count), repeat=3)
        t_ref = best_time(lambda: clifford.samples(count), repeat=3)
    finally:
        cz.Config.compute_max_thread_count = saved
    print(f"\ngenerate_separated_samples({count}) beside Clifford2017.samples({count}), 8-mode Haar, one thread")
    print(f"  {'':<34} {'corvalith':>12} {'Clifford2017':>12} {'share':>8}  (targets: from Python at most 0.4, core at most 0.10)")
    print(f"  {'from Python (10^5 BSSamples made)':<34} {t_ours * 1e3:>9.2f} ms {t_ref * 1e3:>9.2f} ms "
          f"{t_ours / t_ref:>8.3f}")
    core = kernel_output("1").splitlines()[0] if KERNEL.exists() else None
    if core:  # "separated <seconds> s": the same call in C++, as the sampling simulator's refills make it
        t_core = float(core.split()[1])
        print(f"  {'core (what a refill costs)':<34} {t_core * 1e3:>9.2f} ms {t_ref * 1e3:>9.2f} ms "
              f"{t_core / t_ref:>8.3f}")


VARIANTS = [  # (indistinguishability, g2_distinguishable), g2 0.02: every variant of the sampler
    (1.0, True), (INDIST, True), (0.0, True), (1.0, False), (INDIST, False), (0.0, False)]


def draws_table():
    print("\nDraws per second, one photon per mode, g2 0.02, losses 0.2 (separated form / noisy form)")
    header = "".join(f"{f'n={n}':>24}" for n in (16, 64, 256))
    print(f"  {'indist, g2 distinguishable':<28}{header}")
    for indist, g2_dist in VARIANTS:
        cells = []
        for n in (16, 64, 256):
            sampler = cz.Source(1.0, G2, indist, LOSSES, g2_dist).create_sampler(cz.FockState([1] * n))
            count = max(1000, 400000 // n)
            separated = count / best_time(lambda: sampler.generate_separated_samples(count), repeat=3)
            try:
                noisy = f"{count / best_time(lambda: sampler.generate_samples(count), repeat=3):.3g}"
            except ValueError:  # more than 255 distinguishable photons could not be tagged
                noisy = "-"
            cells.append(f"{separated:>13.3g} / {noisy:<8}")
        print(f"  {f'{indist}, {g2_dist}':<28}{''.join(cells)}")


KERNEL = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_source"


def kernel_output(*sizes):
    return subprocess.run([str(KERNEL), *sizes], check=True, capture_output=True, text=True).stdout


def arrangements_table():
    if not KERNEL.exists():
        print(f"\nskipping the iterator pass: {KERNEL} is not built (make build)")
        return
    print("\nFull iterator pass, C++ (one photon per mode, g2 0.02, indistinguishability 0.92, losses 0.2)")
    print("".join(kernel_output("8", "12").splitlines(keepends=True)[1:]), end="")


if __name__ == "__main__":
    print(f"machine: {cpu_model()}, {time.strftime('%Y-%m-%d')}")
    distribution_table()
    sampler_table()
    draws_table()
    arrangements_table()
