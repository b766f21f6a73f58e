"""Permanents against thewalrus and piquasso on the same Haar-random complex matrices, in one run.

run: .venv/bin/python bench/bench_permanents.py [--quick]     (--quick skips the n = 28 accuracy and n = 30 rows)
"""
import io
import os
import subprocess
import sys
import time
import timeit

# NumPy's QR for the test matrices would otherwise leave BLAS threads spinning beside the timed runs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

import corvalith as cz
from _common import best_time, cpu_model, haar, peer, ratio

QUICK = "--quick" in sys.argv
rng = np.random.default_rng(7)
walrus = peer("thewalrus")
pq_module = peer("piquasso._math.permanent")


def walrus_perm(a):
    return walrus.perm(a)


def piquasso_perm(a):
    ones = np.ones(len(a), dtype=np.int32)
    return complex(pq_module.permanent(a, ones, ones))


def reference_permanent(a, lane_bits=14):
    """Glynn's formula in NumPy's 80-bit long double, 2^14 sign vectors side by side."""
    a = np.asarray(a, dtype=np.clongdouble)
    n = a.shape[0]
    h = min(lane_bits, n - 1)
    inner = n - 1 - h
    bits = ((np.arange(2**h)[None, :] >> np.arange(h)[:, None]) & 1).astype(np.longdouble)
    delta = np.ones((n, 2**h), dtype=np.longdouble)
    delta[inner:n - 1] = 1 - 2 * bits
    rows = np.einsum("ij,jl->il", a, delta.astype(np.clongdouble))
    lane_sign = np.prod(1 - 2 * bits, axis=0)
    total = np.clongdouble(0)
    minus = np.zeros(max(inner, 1), dtype=bool)
    for s in range(2**inner):
        if s:
            j = (s & -s).bit_length() - 1
            rows += (2 if minus[j] else -2) * a[:, j:j + 1]
            minus[j] = not minus[j]
        total += (-1 if s & 1 else 1) * np.sum(np.prod(rows, axis=0) * lane_sign)
    return complex(total / np.longdouble(2) ** (n - 1))


def seconds(t):
    return f"{t * 1e3:9.2f}ms" if t is not None else "        -  "


threads = cz.Config.compute_max_thread_count or os.cpu_count()
print(f"machine: {cpu_model()}, {os.cpu_count()} hardware threads; Ryser runs on {threads} threads")
if walrus:
    walrus_perm(haar(4, rng))  # compile before timing

# Exact permanents, complex n x n.
print(f"\n{'n':>3} {'glynn 1T':>11} {'ryser ' + str(threads) + 'T':>11} {'thewalrus':>11} {'piquasso':>11}"
      f" {'walrus/glynn':>12} {'walrus/ryser':>12} {'pq/ryser':>9}")
for n in [12, 20, 24, 26]:
    a = haar(n, rng)
    ours_value = cz.permanent_cx(a, "glynn")
    assert np.isclose(cz.permanent_cx(a, "ryser"), ours_value, rtol=1e-9)
    repeat = 3 if n >= 24 else 7
    glynn = best_time(lambda: cz.permanent_cx(a, "glynn"), repeat=repeat)
    ryser = best_time(lambda: cz.permanent_cx(a), repeat=repeat)
    ref = pq = None
    if walrus:
        assert np.isclose(walrus_perm(a), ours_value, rtol=1e-8)
        ref = best_time(lambda: walrus_perm(a), repeat=1 if n >= 24 else 3)
    if pq_module:
        assert np.isclose(piquasso_perm(a), ours_value, rtol=1e-8)
        pq = best_time(lambda: piquasso_perm(a), repeat=2 if n >= 24 else 5)
    print(f"{n:>3} {seconds(glynn)} {seconds(ryser)} {seconds(ref)} {seconds(pq)} {ratio(ref, glynn):>12}"
          f" {ratio(ref, ryser):>12} {ratio(pq, ryser):>9}")
print(f"targets at n = 26: walrus/glynn >= 8x, walrus/ryser >= {4 * threads}x (4 x threads), pq/ryser >= 3x")

# Small matrices: the whole call, thread pool included.
a8 = haar(8, rng)
calls = 20000
ours8 = min(timeit.repeat(lambda: cz.permanent_cx(a8), number=calls, repeat=5)) / calls
line = f"\n8x8 complex, default settings: corvalith {ours8 * 1e6:.2f} us/call (target <= 10 us)"
if walrus:
    line += f", thewalrus {best_time(lambda: walrus_perm(a8), repeat=5, number=2000) * 1e6:.2f} us"
if pq_module:
    line += f", piquasso {best_time(lambda: piquasso_perm(a8), repeat=5, number=2000) * 1e6:.2f} us"
print(line)

# Accuracy against an extended-precision reference.
for n in ([] if QUICK else [28]):
    a = haar(n, rng)
    start = time.perf_counter()
    exact = reference_permanent(a)
    print(f"\naccuracy at n = {n} (long-double reference, {time.perf_counter() - start:.0f} s), relative error:")
    rows = [("corvalith glynn", lambda: cz.permanent_cx(a, "glynn")), ("corvalith ryser", lambda: cz.permanent_cx(a))]
    if walrus:
        rows.append(("thewalrus", lambda: walrus_perm(a)))
    if pq_module:
        rows.append(("piquasso", lambda: piquasso_perm(a)))
    for name, fn in rows:
        start = time.perf_counter()
        value = fn()
        print(f"  {name:<16} {abs(value - exact) / abs(exact):.2e}   ({time.perf_counter() - start:.2f} s)")

# The largest size, with each instruction set this CPU has (CORVALITH_SIMD caps the choice in a fresh process).
if not QUICK:
    print("\n30x30 complex Ryser on all threads (same work as Glynn, split by Gray-code ranges):")
    code = ("import io, sys, time, numpy as np, corvalith as cz;"
            "a = np.load(io.BytesIO(sys.stdin.buffer.read())); cz.permanent_cx(a[:20, :20].copy());"
            "t = time.perf_counter(); cz.permanent_cx(a);"
            "print(time.perf_counter() - t)")
    buffer = io.BytesIO()
    np.save(buffer, haar(30, rng))
    for isa in ["avx512", "avx2"]:
        out = subprocess.run([sys.executable, "-c", code], input=buffer.getvalue(), capture_output=True,
                             env={**os.environ, "CORVALITH_SIMD": isa})
        print(f"  {isa:<7} {float(out.stdout):.3f} s" if out.returncode == 0 else f"  {isa}: {out.stderr[-300:]}")

# Gurvits estimates: draws per second and thread scaling, against a five-line NumPy estimator.
n, draws = 20, 400000
a = haar(n, rng)
print(f"\nGurvits estimate, {n}x{n} complex, {draws} draws:")
for t in [1, 2, 4, 8]:
    cz.Config.compute_max_thread_count = t
    elapsed = best_time(lambda: cz.estimate_permanent_cx(a, draws), repeat=3)
    print(f"  corvalith {t} threads: {draws / elapsed / 1e6:7.2f} M draws/s")
cz.Config.compute_max_thread_count = 0


def numpy_gurvits(m, k, generator=np.random.default_rng(1)):
    x = generator.choice([-1.0, 1.0], size=(k, len(m)))
    values = np.prod(x, axis=1) * np.prod(x @ m.T, axis=1)
    return values.mean(), 2.58 * values.std() / np.sqrt(k)


elapsed = best_time(lambda: numpy_gurvits(a, draws), repeat=3)
print(f"  numpy five-liner:     {draws / elapsed / 1e6:7.2f} M draws/s")

# Sub-permanents: all n+1 of an (n+1) x n matrix against one n x n permanent.
print(f"\n{'n':>3} {'sub-perms':>11} {'one glynn':>11} {'ratio':>6}")
for n in [16, 20, 24]:
    b = haar(n + 1, rng)[:, :n].copy()
    repeat = 3 if n >= 24 else 7
    sub = best_time(lambda: cz.sub_permanents_cx(b), repeat=repeat)
    one = best_time(lambda: cz.permanent_cx(b[:n], "glynn"), repeat=repeat)
    print(f"{n:>3} {seconds(sub)} {seconds(one)} {sub / one:>5.2f}x")
