"""SLOS against lightworks' SLOS back-end, the m=20, n=10 run alone in a fresh process, and the masked SLOS_V2 and
SLOS_V3 against unmasked SLOS.

run: python bench/bench_slos.py            (all sections)
     python bench/bench_slos.py big        (the m=20, n=10 child run: time and peak RSS)
     python bench/bench_slos.py slap       (SLAP beside SLOS only)
"""
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np
from _common import cpu_model, haar, peer, ratio

import corvalith as cz


def first_probabilities(backend, u, counts):
    """Seconds to the first all_probabilities after set_input_state, and the list."""
    backend.set_unitary(u)
    start = time.perf_counter()
    backend.set_input_state(cz.FockState(counts))
    p = backend.all_probabilities()
    return time.perf_counter() - start, p


def versus_lightworks():
    lw = peer("lightworks")
    print(f"SLOS vs lightworks ('slos' back-end, full distribution), one photon in each of the first n modes; "
          f"best of 3 (lightworks: of 1 beyond a second); {cpu_model()}")
    print(f"{'m':>3} {'n':>3} {'outputs':>10} {'corvalith':>11} {'lightworks':>11} {'ratio':>8} {'max|dp|':>9}")
    for m, n in [(12, 6), (16, 8), (12, 12)]:
        u = haar(m, 7)
        counts = [1] * n + [0] * (m - n)
        # Best of three fresh back-ends; the peer as often while a call stays under a second.
        runs = [first_probabilities(cz.SLOS(), u, counts) for _ in range(3)]
        ours, p = min(runs, key=lambda r: r[0])
        theirs, diff = None, float("nan")
        if lw is not None:
            from lightworks import State
            from lightworks.emulator.backends.slos import SLOSBackend

            for _ in range(3):
                start = time.perf_counter()
                amplitudes = SLOSBackend().calculate(u, State(counts))
                peer_p = {s: abs(a) ** 2 for s, a in amplitudes.items()}
                elapsed = time.perf_counter() - start
                theirs = elapsed if theirs is None else min(theirs, elapsed)
                if elapsed > 1.0:
                    break
            diff = max(abs(x - peer_p.get(tuple(s), 0.0)) for x, s in zip(p, cz.FSArray(m, n)))
        lw_text = f"{theirs:>10.3f}s" if theirs else f"{'-':>11}"
        print(f"{m:>3} {n:>3} {len(p):>10} {ours:>10.4f}s {lw_text} {ratio(theirs, ours)} {diff:>9.1e}")


def big_child():
    """m=20, n=10 in this (fresh) process: the computation, the list conversion, the peak RSS."""
    m, n = 20, 10
    b = cz.SLOS()
    b.set_unitary(haar(m, 7))
    b.set_input_state(cz.FockState([1] * n + [0] * (m - n)))
    start = time.perf_counter()
    p = b.all_probabilities()
    first = time.perf_counter() - start
    total = math.fsum(p)
    count = len(p)
    del p
    start = time.perf_counter()
    b.all_probabilities()  # computed already: only the list
    conversion = time.perf_counter() - start
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(f"m=20 n=10: {count} outputs, sum of probabilities 1 {total - 1:+.1e}")
    print(f"  computation      {first - conversion:7.3f} s")
    print(f"  list conversion  {conversion:7.3f} s")
    print(f"  first all_probabilities {first:.3f} s, peak RSS {rss:.2f} GiB")


MONITOR = """
import os, sys, time
path, page = f"/proc/{sys.argv[1]}/statm", os.sysconf("SC_PAGE_SIZE")
while True:
    try:
        with open(path) as f:
            rss = int(f.read().split()[1]) * page
    except (OSError, IndexError):
        break
    print(time.monotonic(), rss, flush=True)
    time.sleep(0.002)
"""


def measured_run(name, u, counts):
    """Time and memory of the first all_amplitudes of back-end `name` in this (fresh) process; prints one line
    "name seconds compute_peak call_peak rss_before outputs" and returns the back-end. The call computes, then lists
    the back-end's vector: the list would hide what the computation needed, so another process samples this one's
    RSS every 2 ms, and compute_peak is the highest sample before the listing began (the listing's own length is
    that of a second call, which only lists)."""
    monitor = subprocess.Popen([sys.executable, "-c", MONITOR, str(os.getpid())], stdout=subprocess.PIPE, text=True)
    time.sleep(0.2)
    # The current RSS: a process started from a larger one may inherit its peak in ru_maxrss.
    with open("/proc/self/statm") as f:
        before = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    b = getattr(cz, name)()
    b.set_unitary(u)
    b.set_input_state(cz.FockState(counts))
    start = time.monotonic()
    a = b.all_amplitudes()
    first = time.monotonic() - start
    listed = time.monotonic()
    count = len(a)
    del a
    listing = time.monotonic()
    b.all_amplitudes()  # computed already: only the list
    conversion = time.monotonic() - listing
    monitor.kill()
    samples = [tuple(map(float, line.split())) for line in monitor.communicate()[0].splitlines() if line]
    compute_end = start + first - conversion
    compute_peak = max([rss for t, rss in samples if start <= t <= compute_end] or [0])
    peak = max([rss for t, rss in samples if start <= t <= listed] or [0])
    print(f"{name} {first - conversion:.3f} {int(compute_peak)} {int(peak)} {before} {count}", flush=True)
    return b


def strong_child(name):
    """The m=20, n=10 run of SLOS or SLAP alone in this (fresh) process; SLAP then compares with SLOS."""
    m, n = 20, 10
    u, counts = haar(m, 7), [1] * n + [0] * (m - n)
    b = measured_run(name, u, counts)
    if name == "SLAP":
        ours = np.array(b.all_amplitudes())
        del b
        slos = cz.SLOS()
        slos.set_unitary(u)
        slos.set_input_state(cz.FockState(counts))
        print(f"DIFF {np.abs(ours - np.array(slos.all_amplitudes())).max():.2e}")


def slap_versus_slos():
    """SLAP beside SLOS on the m=20, n=10 run (each in a fresh process), then smaller runs with and without a mask
    keeping about 1% of the outputs."""
    figures = {}
    diff = None
    for name in ("SLOS", "SLAP"):
        out = subprocess.run([sys.executable, __file__, "child", name], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            key, *rest = line.split()
            if key == "DIFF":
                diff = float(rest[0])
            else:
                figures[key] = (float(rest[0]), *map(int, rest[1:]))
    print(f"SLAP vs SLOS, m=20 n=10, one photon in each of the first 10 modes, first all_amplitudes; {cpu_model()}")
    print(f"{'':>6} {'compute':>9} {'peak RSS':>10} {'computing':>10} {'beyond result':>14}")
    for name, (seconds, compute_peak, peak, before, count) in figures.items():
        beyond = compute_peak - 16 * count - before
        figures[name] = (seconds, beyond)
        print(f"{name:>6} {seconds:>8.3f}s {peak / 2**30:>8.2f}GiB {compute_peak / 2**30:>8.2f}GiB "
              f"{beyond / 2**20:>11.0f}MiB")
    (slos_s, slos_b), (slap_s, slap_b) = figures["SLOS"], figures["SLAP"]
    print(f"SLAP time {slap_s / slos_s:.2f}x SLOS's (target at most 2x); memory beyond the result while computing "
          f"{max(slap_b, 0) / max(slos_b, 1):.3f}x SLOS's (target at most 0.2x); max |SLAP - SLOS| amplitude "
          f"{diff:.1e} (target 1e-12)")
    print("(RSS sampled every 2 ms; peak RSS: the whole call, the list included; computing: before the listing)")
    print(f"\n{'m':>3} {'n':>3} {'outputs':>9} {'kept':>6} {'SLOS':>9} {'SLAP':>9} {'ratio':>8} {'max|da|':>9}")
    for m, n in [(12, 4), (12, 6), (8, 14)]:
        u = haar(m, 7)
        counts = [1 + (i < n - m) for i in range(m)] if n > m else [1] * n + [0] * (m - n)
        total = math.comb(m + n - 1, n)
        # The mask that empties the most leading modes while keeping at least 1% of the outputs.
        empty = max(j for j in range(m) if math.comb(m - j + n - 1, n) >= total / 100)
        for mask in (None, cz.FSMask(m, n, ["0" * empty + "*" * (m - empty)])):
            row = []
            for cls in (cz.SLOS, cz.SLAP):
                b = cls()
                b.set_unitary(u)
                b.set_mask(mask)
                start = time.perf_counter()
                b.set_input_state(cz.FockState(counts))
                a = b.all_amplitudes()
                row.append((time.perf_counter() - start, np.array(a)))
            (t0, a0), (t1, a1) = row
            kept = f"{len(a1) / total:.1%}"
            print(f"{m:>3} {n:>3} {total:>9} {kept:>6} {t0:>8.4f}s {t1:>8.4f}s {ratio(t0, t1)} "
                  f"{np.abs(a0 - a1).max():>9.1e}")


def masked():
    m, n = 20, 10
    u = haar(m, 7)
    counts = [1] * n + [0] * (m - n)
    mask = cz.FSMask(m, n, ["0" * 9 + "*" * 11])  # modes 0 to 8 empty
    # Best of two fresh SLOS and of three fresh filtered back-ends: the machine may be shared.
    slos_time = None
    for _ in range(2):
        full = cz.SLOS()
        full.set_unitary(u)
        full.set_input_state(cz.FockState(counts))
        start = time.perf_counter()
        full.all_probabilities()  # as SLOS is timed above: the first all_probabilities, list included
        elapsed = time.perf_counter() - start
        slos_time = elapsed if slos_time is None else min(slos_time, elapsed)
    reference = full.all_amplitudes()
    del full
    index = {tuple(s): i for i, s in enumerate(cz.FSArray(m, n)) if all(c == 0 for c in list(s)[:9])}
    print(f"\nm=20 n=10 with an FSMask keeping {len(index)} outputs (modes 0-8 empty); unmasked SLOS {slos_time:.3f} s")
    print(f"{'back-end':>18} {'set_mask..probs':>16} {'vs SLOS':>8} {'max|da|':>9}")
    for cls in (cz.SLOS_V2, cz.SLOS_V3):
        for backward in (False, True):
            elapsed = None
            for _ in range(3):
                b = cls()
                b.set_backward(backward)
                b.set_unitary(u)
                b.set_input_state(cz.FockState(counts))
                start = time.perf_counter()
                b.set_mask(mask)
                b.all_probabilities()
                took = time.perf_counter() - start
                elapsed = took if elapsed is None else min(elapsed, took)
            a = b.all_amplitudes()
            diff = max(abs(x - reference[index[tuple(s)]]) for x, s in zip(a, b.get_states()))
            name = f"{cls.__name__}{' backward' if backward else ''}"
            print(f"{name:>18} {elapsed:>15.4f}s {ratio(slos_time, elapsed)} {diff:>9.1e}")
    del reference

    print("\nunmasked, first all_probabilities after set_input_state")
    print(f"{'m':>3} {'n':>3} {'SLOS':>9} {'SLOS_V2':>9} {'SLOS_V3':>9}")
    for m, n in [(12, 6), (16, 8)]:
        u = haar(m, 7)
        c = [1] * n + [0] * (m - n)
        times = [first_probabilities(cls(), u, c)[0] for cls in (cz.SLOS, cz.SLOS_V2, cz.SLOS_V3)]
        print(f"{m:>3} {n:>3} " + " ".join(f"{t:>8.4f}s" for t in times))

    m, n = 12, 6
    v3 = cz.SLOS_V3()
    v3.set_input_state(cz.FockState([1] * n + [0] * (m - n)))
    unitaries = [haar(m, seed) for seed in range(100)]
    v3.set_unitary(unitaries[0])
    v3.all_probabilities()  # tables built once
    start = time.perf_counter()
    for u in unitaries:
        v3.set_unitary(u)
        v3.all_amplitudes()
    print(f"\nSLOS_V3 pass alone, m={m} n={n}: {(time.perf_counter() - start) / 100 * 1e3:.3f} ms per unitary (100 unitaries)")


if __name__ == "__main__":
    if sys.argv[1:] == ["big"]:
        big_child()
    elif sys.argv[1:2] == ["child"]:
        strong_child(sys.argv[2])
    elif sys.argv[1:] == ["slap"]:
        slap_versus_slos()
    else:
        versus_lightworks()
        print()
        subprocess.run([sys.executable, __file__, "big"], check=True)
        masked()
        print()
        slap_versus_slos()
