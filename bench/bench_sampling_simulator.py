"""Noisy sampling with SamplingSimulator against lightworks' Sampler and piquasso's SamplingSimulator, in one run.

run: .venv/bin/python bench/bench_sampling_simulator.py [--quick]

Workload: |1,1,1,1,0,0,0,0> through an 8-mode Haar unitary, indistinguishability 0.92, g2 0.02, transmittance
0.8, 10^5 samples, no photon floor anywhere (every shot is a sample). Peers: lightworks.Sampler with
lightworks.emulator.Source(purity=0.98, brightness=0.8, indistinguishability=0.92) on its "permanent" Backend
(one cold run: it builds the whole output distribution first); piquasso's SamplingSimulator with the uniform
overlap sqrt(0.92) (same two-photon visibility 0.92) and a Loss of photon survival 0.8 on every mode (piquasso's
transmissivity t loses a photon with probability 1 - t^2, so t = sqrt(0.8)); piquasso's time for 10^5 shots is
its set-up plus 10^5 times its marginal cost per shot. Before the timings, where the models coincide
(indistinguishability only, losses only), our histogram of 10^6 samples is compared with lightworks' exact
probability distribution (total-variation distance, target <= 0.01).
"""
import os
import sys
import time
import warnings
from collections import Counter

import numpy as np

import corvalith as cz
from _common import best_time, cpu_model, haar, peer

QUICK = "--quick" in sys.argv
COUNTS = [1, 1, 1, 1, 0, 0, 0, 0]
INDIST, G2, TRANSMITTANCE = 0.92, 0.02, 0.8
N = 10**5

warnings.filterwarnings("ignore")
lw = peer("lightworks")
pq = peer("piquasso")


def simulator(u):
    backend = cz.Clifford2017()
    backend.set_unitary(u)
    return cz.SamplingSimulator(backend), backend


def lightworks_run(u, source, n):
    sampler = lw.Sampler(lw.Unitary(u), lw.State(COUNTS), n, source=source, min_detection=0, random_seed=1)
    lw.emulator.Backend("permanent").run(sampler)
    return sampler


def agreement():
    if lw is None:
        return
    print("Agreement with lightworks' exact distribution where the models coincide (10^6 samples, TVD <= 0.01):")
    cases = [("indistinguishability 0.92", cz.Source(1.0, 0.0, INDIST, 0.0), lw.emulator.Source(indistinguishability=INDIST)),
             ("transmittance 0.8", cz.Source(1.0, 0.0, 1.0, 1 - TRANSMITTANCE), lw.emulator.Source(brightness=TRANSMITTANCE))]
    for name, ours, theirs in cases:
        u = haar(8, 101)
        exact = {tuple(s): p for s, p in lightworks_run(u, theirs, 10).probability_distribution.items()}
        sim, _ = simulator(u)
        count = 10**5 if QUICK else 10**6
        histogram = Counter(tuple(s) for s in sim.samples(ours, cz.FockState(COUNTS), count, None))
        tvd = 0.5 * sum(abs(histogram.get(k, 0) / count - exact.get(k, 0.0)) for k in set(histogram) | set(exact))
        print(f"  {name:<28} TVD {tvd:.4f} over {len(exact)} outputs")


def piquasso_time(u):
    def run(shots):
        with pq.Program() as program:
            pq.Q(all) | pq.DistinguishableNumberState(COUNTS, particle_overlap=np.sqrt(INDIST))
            pq.Q(all) | pq.Interferometer(u)
            for k in range(len(COUNTS)):
                pq.Q(k) | pq.Loss(transmissivity=np.sqrt(TRANSMITTANCE))
            pq.Q(all) | pq.ParticleNumberMeasurement()
        start = time.perf_counter()
        pq.SamplingSimulator(d=len(COUNTS)).execute(program, shots=shots)
        return time.perf_counter() - start

    small, large = (200, 600) if QUICK else (1000, 4000)
    t_small, t_large = run(small), run(large)
    per_shot = max(t_large - t_small, 1e-12) / (large - small)
    return t_small + (N - small) * per_shot


def timings():
    u = haar(8, 7)
    source = cz.Source(1.0, G2, INDIST, 1 - TRANSMITTANCE)
    fs = cz.FockState(COUNTS)
    sim, backend = simulator(u)
    backend.set_input_state(fs)
    threads = cz.Config.compute_max_thread_count or os.cpu_count()
    ours = best_time(lambda: sim.samples(source, fs, N, None), repeat=3)
    perfect = best_time(lambda: backend.samples(N), repeat=3)
    saved = cz.Config.compute_max_thread_count
    cz.Config.compute_max_thread_count = 1
    try:
        ours_one = best_time(lambda: sim.samples(source, fs, N, None), repeat=3)
        perfect_one = best_time(lambda: backend.samples(N), repeat=3)
    finally:
        cz.Config.compute_max_thread_count = saved

    print(f"\n{N} noisy samples, 8-mode Haar, |1,1,1,1,0,0,0,0>, indist {INDIST}, g2 {G2}, transmittance "
          f"{TRANSMITTANCE}")
    print(f"  corvalith, {threads} threads: {ours * 1e3:9.1f} ms    one thread: {ours_one * 1e3:9.1f} ms")
    print(f"  over Clifford2017.samples of the perfect input: {ours / perfect:5.2f}x ({threads} threads), "
          f"{ours_one / perfect_one:5.2f}x (one thread)")
    if lw is not None:
        lw_source = lw.emulator.Source(purity=1 - G2, brightness=TRANSMITTANCE, indistinguishability=INDIST)
        start = time.perf_counter()
        lightworks_run(u, lw_source, N)
        t = time.perf_counter() - start
        print(f"  lightworks.Sampler (cold):   {t * 1e3:11.1f} ms  -> {t / ours:8.1f}x  (target 20x)")
    if pq is not None:
        t = piquasso_time(u)
        print(f"  piquasso SamplingSimulator:  {t * 1e3:11.1f} ms  -> {t / ours:8.1f}x  (target 5x)")


if __name__ == "__main__":
    print(f"machine: {cpu_model()}, {os.cpu_count()} hardware threads, {time.strftime('%Y-%m-%d')}")
    agreement()
    timings()
