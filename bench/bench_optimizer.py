"""CircuitOptimizer: time to fit a rectangular mesh to Haar targets, beside a NumPy/SciPy L-BFGS reference.

run: python bench/bench_optimizer.py [targets]   (default 10 seeded Haar targets per size, m = 6, 8 and 12)

Template: the m(m-1)/2 MZIs of the rectangular mesh (PS a, BS_Rx(pi/2), PS b, BS_Rx(pi/2); a, b free) and m free
output phases, written by the small encoder below. The reference evaluates the same component list in NumPy: the
infidelity 1 - |Tr(R^dagger U)|^2 / m^2 with its exact gradient (one forward and one backward sweep, checked once
against central differences), minimised by scipy's L-BFGS-B with ftol and gtol 1e-16 and our evaluation cap, each
trial stopped once f < 1e-10, starts uniform in [0, 2pi), at most 50 trials per target, the first success ending
it. Ours: set_threshold(1e-10), the same cap, optimize(50), at the default thread count and on one thread (the
same fits on both; per target the best of three rounds, taken in turns). Also one value and gradient (ours from
the cost of 100 more evaluations in one trial).
"""
import math
import platform
import statistics
import struct
import sys
import time

import numpy as np

import corvalith as cz
from _common import cpu_model, peer
from _common import haar

THRESHOLD = 1e-10
EVAL_CAP = 20000
MAX_TRIALS = 50


# ---- the template: one component list, written as bytes for us and evaluated in NumPy for the reference

def mesh_components(m):
    """[(kind, mode, variable index or None, fixed value)], in order of action."""
    comps, k = [], 0
    for layer in range(m):
        for mode in range(layer % 2, m - 1, 2):
            comps += [("ps", mode, 2 * k, None), ("bs", mode, None, math.pi / 2), ("ps", mode, 2 * k + 1, None),
                      ("bs", mode, None, math.pi / 2)]
            k += 1
    comps += [("ps", mode, 2 * k + mode, None) for mode in range(m)]
    return comps


def _varint(v):
    out = bytearray()
    while True:
        b, v = v & 0x7F, v >> 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def _ld(field, payload):
    return _varint(field << 3 | 2) + _varint(len(payload)) + payload


def _vi(field, value):
    return _varint(field << 3) + _varint(value)


def _real(value):
    return _varint(1 << 3 | 1) + struct.pack("<d", value)


def encode(m, comps):
    body = _vi(2, m)
    for kind, mode, var, value in comps:
        if kind == "ps":
            component = _vi(1, mode) + _vi(2, 1) + _ld(11, _ld(1, _ld(2, f"x{var}".encode())))
        else:  # Rx (convention 0, not written), theta fixed, the four phases written as 0.0
            bs = _ld(2, _real(value)) + b"".join(_ld(f, _real(0.0)) for f in range(3, 7))
            component = _vi(1, mode) + _vi(2, 2) + _ld(12, bs)
        body += _ld(4, component)
    return body


def rx(theta):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, 1j * s], [1j * s, c]])


class Reference:
    """The infidelity and its gradient in NumPy, over the component list."""

    def __init__(self, m, comps, target):
        self.m, self.comps, self.radj = m, comps, target.conj().T
        self.n = sum(1 for c in comps if c[2] is not None)

    def blocks(self, x):
        for kind, mode, var, value in self.comps:
            if kind == "ps":
                e = np.exp(1j * x[var])
                yield mode, np.array([[e]]), np.array([[1j * e]]), var
            else:
                yield mode, rx(value), None, None

    def __call__(self, x):
        blocks = list(self.blocks(x))
        u = np.eye(self.m, dtype=complex)
        for p, b, _, _ in blocks:  # forward sweep
            k = b.shape[0]
            u[p:p + k] = b @ u[p:p + k]
        t = np.trace(self.radj @ u)
        a, prefix, grad = self.radj.copy(), u, np.zeros(self.n)
        for p, b, d, var in reversed(blocks):  # backward sweep: a = R^dagger U_K..U_k+1, prefix = U_k-1..U_1
            k = b.shape[0]
            prefix = prefix.copy()
            prefix[p:p + k] = b.conj().T @ prefix[p:p + k]
            if d is not None:
                dt = np.sum((a[:, p:p + k] @ d) * prefix[p:p + k].T)
                grad[var] = -2 / self.m ** 2 * (np.conj(t) * dt).real
            a[:, p:p + k] = a[:, p:p + k] @ b
        return 1 - abs(t) ** 2 / self.m ** 2, grad


def check_gradient(ref, rng):
    x = rng.uniform(0, 2 * np.pi, ref.n)
    f, g = ref(x)
    h = 1e-6
    for i in range(ref.n):
        e = np.zeros(ref.n)
        e[i] = h
        assert abs((ref(x + e)[0] - ref(x - e)[0]) / (2 * h) - g[i]) < 1e-7, i


def reference_fit(optimize, ref, seed):
    """(seconds, success) over at most MAX_TRIALS trials from uniform starts."""
    rng = np.random.default_rng(seed)

    def stop(intermediate_result):
        if intermediate_result.fun < THRESHOLD:
            raise StopIteration

    start = time.perf_counter()
    for _ in range(MAX_TRIALS):
        result = optimize.minimize(ref, rng.uniform(0, 2 * np.pi, ref.n), jac=True, method="L-BFGS-B", callback=stop,
                                   options={"ftol": 1e-16, "gtol": 1e-16, "maxfun": EVAL_CAP, "maxiter": EVAL_CAP})
        if result.fun < THRESHOLD:
            return time.perf_counter() - start, True
    return time.perf_counter() - start, False


def our_fit(target, template, seed):
    opt = cz.CircuitOptimizer(target, template, random_seed=seed)
    opt.set_threshold(THRESHOLD)
    opt.set_max_eval_per_trial(EVAL_CAP)
    start = time.perf_counter()
    try:
        opt.optimize(MAX_TRIALS)
    except RuntimeError:
        pass
    return time.perf_counter() - start, 1 - opt.fidelity < THRESHOLD


def best_rounds(targets, template, thread_counts, rounds=3):
    """our_fit over every target at each thread count, the counts taking turns round after round so that both see
    the same machine; per count and target the fastest of the rounds."""
    best = {t: [None] * len(targets) for t in thread_counts}
    for _ in range(rounds):
        for t in thread_counts:
            cz.Config.compute_max_thread_count = t
            for s, u in enumerate(targets):
                run = our_fit(u, template, s + 1)
                if best[t][s] is None or run[0] < best[t][s][0]:
                    best[t][s] = run
    return [best[t] for t in thread_counts]


def our_evaluation(target, template, n):
    """Seconds per value and gradient: one trial of 101 evaluations against one of 1."""
    def trial(evaluations):
        opt = cz.CircuitOptimizer(target, template, random_seed=1)
        opt.set_threshold(-1.0)
        opt.set_max_eval_per_trial(evaluations)
        guess = list(np.random.default_rng(0).uniform(0, 2 * np.pi, n))
        start = time.perf_counter()
        try:
            opt.optimize(guess)
        except RuntimeError:  # the evaluation cap is no convergence
            pass
        return time.perf_counter() - start
    return (min(trial(101) for _ in range(5)) - min(trial(1) for _ in range(5))) / 100


def summary(runs):
    times = [t for t, _ in runs]
    return statistics.median(times), sum(times), sum(ok for _, ok in runs)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    optimize = peer("scipy.optimize")
    threads = cz.Config.compute_max_thread_count
    print(f"machine: {cpu_model()}, Python {platform.python_version()}; threshold {THRESHOLD}, evaluation cap "
          f"{EVAL_CAP}, at most {MAX_TRIALS} trials, {count} Haar targets per size")
    print(f"{'m':>3} {'who':<22} {'median s':>9} {'total s':>9} {'success':>8} {'ratio (total)':>14}")
    speedups = []
    for m in [6, 8, 12]:
        comps = mesh_components(m)
        template = encode(m, comps)
        targets = [haar(m, 100 + s) for s in range(count)]
        ours, single = best_rounds(targets, template, [threads, 1])
        cz.Config.compute_max_thread_count = threads
        rows = [("ours, default threads", ours), ("ours, 1 thread", single)]
        if optimize:
            ref0 = Reference(m, comps, targets[0])
            check_gradient(ref0, np.random.default_rng(0))
            rows.append(("NumPy/SciPy L-BFGS-B", [reference_fit(optimize, Reference(m, comps, u), s)
                                                   for s, u in enumerate(targets)]))
        speedups.append(f"m={m} {summary(single)[1] / summary(ours)[1]:.2f}x")
        ref_total = summary(rows[-1][1])[1] if optimize else None
        for who, runs in rows:
            median, total, ok = summary(runs)
            ratio = f"{ref_total / total:>13.1f}x" if ref_total else "             -"
            print(f"{m:>3} {who:<22} {median:>9.3f} {total:>9.3f} {ok:>5}/{count:<2} {ratio}")
    print("target: ours at the default thread count at least 10x the reference's time, success no lower")
    print(f"default threads over one thread (target at least 1x): {', '.join(speedups)}")
    print(f"\n{'m':>3} {'ours µs':>9} {'reference µs':>13}   (one value and gradient)")
    speedups = []
    for m in [6, 8, 12]:
        comps = mesh_components(m)
        target = haar(m, m)
        ref = Reference(m, comps, target)
        x = np.random.default_rng(1).uniform(0, 2 * np.pi, ref.n)
        start = time.perf_counter()
        for _ in range(200):
            ref(x)
        reference = (time.perf_counter() - start) / 200
        ours = our_evaluation(target, encode(m, comps), ref.n)
        print(f"{m:>3} {ours * 1e6:>9.2f} {reference * 1e6:>13.1f}")


if __name__ == "__main__":
    main()
