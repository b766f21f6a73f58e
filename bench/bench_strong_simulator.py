"""Strong simulation of an imperfect source through a Haar-random interferometer, against lightworks.

run: python bench/bench_strong_simulator.py [--peer-timeout 60] [--baseline DIR]

For m = 8, n = 4 and m = 10, n = 5 (photons in the first modes): probs_svd(Source(1.0, 0.02, 0.92, 0.2), input) on
SLOS, one thread, beside lightworks' Sampler with the matching source (purity 0.98, brightness 0.8,
indistinguishability 0.92) on its emulator back-end, timed until its probability distribution exists (a peer run
beyond the timeout is reported, not waited for). Then the accuracy where both models coincide (no multi-photon
emission), and our own breakdowns: back-end versus recombination time and group keys for both group stores,
indexed versus vector cache (time and peak RSS, each in a fresh process), lossy detectors on every mode, SLAP
versus SLOS. With --baseline DIR, the same runs of this build and of the corvalith module found in DIR (another
build, say of the main branch), each in fresh processes taking turns.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import textwrap
import time

import numpy as np

import corvalith as cz
from _common import best_time, cpu_model, haar

HERE = os.path.dirname(os.path.abspath(__file__))


def simulator(u, backend_class=cz.SLOS):
    backend = backend_class()
    backend.set_unitary(u)
    return cz.StrongSimulator(backend)


def ones_first(m, n):
    return [1] * n + [0] * (m - n)


PEER_SCRIPT = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import lightworks as lw
    import lightworks.emulator as em
    u = np.load(sys.argv[1])
    counts = json.loads(sys.argv[2])
    purity = float(sys.argv[3])
    sampler = lw.Sampler(lw.Unitary(u), lw.State(counts), 1,
                         source=em.Source(purity=purity, brightness=0.8, indistinguishability=0.92))
    backend = em.Backend("slos")
    start = time.perf_counter()
    backend.run(sampler)
    dist = sampler.probability_distribution
    elapsed = time.perf_counter() - start
    print(json.dumps({"time": elapsed, "dist": [[list(s), float(p)] for s, p in dist.items()]}))
""")


def run_peer(u, counts, purity, timeout):
    """(seconds, {state: p}) of lightworks in a child process, or (None, None) past the timeout or when absent."""
    path = os.path.join("/tmp", f"bench_strong_u_{os.getpid()}.npy")
    np.save(path, u)
    try:
        out = subprocess.run([sys.executable, "-c", PEER_SCRIPT, path, json.dumps(counts), str(purity)],
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None
    finally:
        os.remove(path)
    if out.returncode != 0:
        print(f"skipping peer lightworks: {out.stderr.strip().splitlines()[-1] if out.stderr else out.returncode}")
        return None, None
    result = json.loads(out.stdout)
    return result["time"], {tuple(s): p for s, p in result["dist"]}


def phase_times(sim, source, state):
    """(total, back-end phase, recombination phase, group keys), best of several runs. The back-end phase ends at
    the first recombination report, read through a progress callback; the total is timed without one, since a
    callback called at every report costs more than the recombination of an input."""
    backend, keys = float("inf"), 0
    for _ in range(5):
        marks = []
        sim.callback_interval = 0
        sim.progress_callback = lambda p, message: marks.append((time.perf_counter(), message)) and False
        start = time.perf_counter()
        sim.probs_svd(source, state)
        end = time.perf_counter()
        sim.progress_callback = None
        keys = sum(1 for _, msg in marks if msg == "Computing probability distributions...")
        backend = min(backend, next((t for t, msg in marks if msg == "Recombining distributions..."), end) - start)
    total = best_time(lambda: sim.probs_svd(source, state), repeat=10)
    return total, backend, max(total - backend, 0.0), keys


CHILD_SCRIPT = textwrap.dedent("""
    import resource, sys, time, timeit
    import numpy as np
    import corvalith as cz
    cz.Config.compute_max_thread_count = 1
    u = np.load(sys.argv[1])
    counts = [int(c) for c in sys.argv[2].split(",")]
    backend = cz.SLOS()
    backend.set_unitary(u)
    sim = cz.StrongSimulator(backend)
    sim.use_vector_cache = sys.argv[3] == "vector"
    source, state = cz.Source(1.0, 0.02, 0.92, 0.2), cz.FockState(counts)
    if sys.argv[4] == "first":
        start = time.perf_counter()
        sim.probs_svd(source, state)
        print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    else:
        print(min(timeit.repeat(lambda: sim.probs_svd(source, state), number=1, repeat=15)))
""")


def run_child(u, counts, cache, mode, module_dir=None):
    """The figures of CHILD_SCRIPT in a fresh process ("first": time of a first run and peak RSS in KiB; "best":
    best time of 15 runs), importing corvalith from module_dir when given."""
    path = os.path.join("/tmp", f"bench_strong_child_{os.getpid()}.npy")
    np.save(path, u)
    env = {**os.environ, "PYTHONPATH": module_dir} if module_dir else None
    try:
        out = subprocess.run([sys.executable, "-c", CHILD_SCRIPT, path, ",".join(map(str, counts)), cache, mode],
                             capture_output=True, text=True, check=True, env=env)
    finally:
        os.remove(path)
    return [float(x) for x in out.stdout.split()]


def cache_figures(u, counts, cache):
    seconds, kib = run_child(u, counts, cache, "first")
    return seconds, kib / 1024


def build_time(module_dir, u, counts, cache):
    """Best time of probs_svd in a fresh process importing corvalith from module_dir."""
    return run_child(u, counts, cache, "best", module_dir)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-timeout", type=float, default=60.0)
    parser.add_argument("--baseline", help="directory holding another build of the corvalith module")
    args = parser.parse_args()
    cz.Config.compute_max_thread_count = 1
    print(f"machine: {cpu_model()}, {os.cpu_count()} logical CPUs, Python {platform.python_version()}; one thread")
    source = cz.Source(1.0, 0.02, 0.92, 0.2)
    sizes = [(8, 4), (10, 5)]

    print(f"\n{'m':>3} {'n':>3} {'states':>7} {'corvalith':>11} {'lightworks':>11} {'ratio':>8}")
    for m, n in sizes:
        u = haar(m, m)
        state = cz.FockState(ones_first(m, n))
        sim = simulator(u)
        ours = best_time(lambda: sim.probs_svd(source, state), repeat=3)
        states = len(sim.probs_svd(source, state))
        peer_time, _ = run_peer(u, ones_first(m, n), 0.98, args.peer_timeout)
        peer_text = f"{peer_time:>10.2f}s" if peer_time else f"{'>' + format(args.peer_timeout, '.0f') + 's':>11}"
        floor_ratio = ">" + format(args.peer_timeout / ours, ".0f") + "x"
        ratio = f"{peer_time / ours:>7.0f}x" if peer_time else f"{floor_ratio:>8}"
        print(f"{m:>3} {n:>3} {states:>7} {ours * 1e3:>9.2f}ms {peer_text} {ratio}")

    print("\naccuracy where the models coincide (no multi-photon emission)")
    for m, n in sizes:
        u = haar(m, m)
        sim = simulator(u)
        sim.rel_precision = 1e-12
        ours = {tuple(s): p for s, p in sim.probs_svd(cz.Source(1.0, 0.0, 0.92, 0.2),
                                                      cz.FockState(ones_first(m, n))).items()}
        _, peer = run_peer(u, ones_first(m, n), 1.0, args.peer_timeout)
        if peer is None:
            print(f"  m={m} n={n}: peer beyond the timeout, not compared")
            continue
        worst = max(abs(ours.get(s, 0.0) - peer.get(s, 0.0)) for s in set(ours) | set(peer))
        print(f"  m={m} n={n}: max |p - p_peer| = {worst:.2e}")

    print(f"\n{'m':>3} {'n':>3} {'store':>8} {'total':>10} {'back-end':>10} {'recombine':>10} {'keys':>5}")
    for m, n in sizes:
        for cache in ("indexed", "vector"):
            sim = simulator(haar(m, m))
            sim.use_vector_cache = cache == "vector"
            total, backend, recombine, keys = phase_times(sim, source, cz.FockState(ones_first(m, n)))
            print(f"{m:>3} {n:>3} {cache:>8} {total * 1e3:>8.2f}ms {backend * 1e3:>8.2f}ms {recombine * 1e3:>8.2f}ms"
                  f" {keys:>5}")

    if args.baseline:
        ours_dir = os.path.dirname(os.path.abspath(cz.__file__))
        print(f"\nthis build against {args.baseline}, fresh processes taking turns, best of 3 x 15 runs")
        print(f"{'m':>3} {'n':>3} {'store':>8} {'this':>10} {'baseline':>10} {'speed-up':>9}")
        for m, n in sizes:
            u = haar(m, m)
            for cache in ("indexed", "vector"):
                ours, theirs = float("inf"), float("inf")
                for _ in range(3):
                    ours = min(ours, build_time(ours_dir, u, ones_first(m, n), cache))
                    theirs = min(theirs, build_time(args.baseline, u, ones_first(m, n), cache))
                print(f"{m:>3} {n:>3} {cache:>8} {ours * 1e3:>8.2f}ms {theirs * 1e3:>8.2f}ms {theirs / ours:>8.1f}x")

    print(f"\n{'m':>3} {'n':>3} {'indexed':>10} {'RSS':>8} {'vector':>10} {'RSS':>8}")
    for m, n in sizes:
        u = haar(m, m)
        idx_t, idx_rss = cache_figures(u, ones_first(m, n), "indexed")
        vec_t, vec_rss = cache_figures(u, ones_first(m, n), "vector")
        print(f"{m:>3} {n:>3} {idx_t * 1e3:>8.1f}ms {idx_rss:>6.0f}MB {vec_t * 1e3:>8.1f}ms {vec_rss:>6.0f}MB")

    lossy = bytes([0x12, 0x09, 0x21]) + np.float64(0.9).tobytes()  # IDetector{detector{wire_efficiency 0.9}}
    print(f"\n{'m':>3} {'n':>3} {'no detectors':>13} {'lossy on all':>13} {'SLAP':>10} {'SLOS':>10}")
    for m, n in sizes:
        u = haar(m, m)
        state = cz.FockState(ones_first(m, n))
        sim = simulator(u)
        plain = best_time(lambda: sim.probs_svd(source, state), repeat=3)
        sim.set_detectors([lossy] * m)
        with_detectors = best_time(lambda: sim.probs_svd(source, state), repeat=3)
        slap = simulator(u, cz.SLAP)
        slap_time = best_time(lambda: slap.probs_svd(source, state), repeat=3)
        print(f"{m:>3} {n:>3} {plain * 1e3:>11.1f}ms {with_detectors * 1e3:>11.1f}ms {slap_time * 1e3:>8.1f}ms "
              f"{plain * 1e3:>8.1f}ms")


if __name__ == "__main__":
    main()
