"""FSDistribution and FSFunction beside a dict of count tuples, NumPy on bare arrays and lea.

run: python bench/bench_fs_distribution.py
"""
import itertools
import pathlib
import random
import subprocess
import sys

import numpy as np

import corvalith as cz
from _common import best_time, peer, print_distribution_header
from _common import distribution_row as row

lea = peer("lea")
rng = np.random.default_rng(7)


def random_counts(m, n, size):
    """`size` distinct count tuples of m modes and at most n photons, each with a random weight."""
    out = {}
    while len(out) < size:
        out[tuple(int(x) for x in rng.multinomial(int(rng.integers(0, n + 1)), [1 / m] * m))] = float(rng.uniform())
    total = 0.0
    for v in out.values():
        total += v
    return {k: v / total for k, v in out.items()}


def as_ours(d):
    return cz.FSDistribution({cz.FockState(list(k)): v for k, v in d.items()})


# --- the dict version -------------------------------------------------------------------------------------------


def dict_product(a, b):
    out = {ka + kb: va * vb for ka, va in a.items() for kb, vb in b.items()}
    total = sum(out.values())
    return {k: v / total for k, v in out.items()}


def dict_list_product(ops, threshold):
    n = len(ops)
    largest = [max(op.values()) for op in ops]
    bounds = [threshold] * n
    for k in range(1, n):
        bounds[k] = bounds[k - 1] / largest[n - k]
    items = [list(op.items()) for op in ops]
    out = {}
    stack = [(0, (), 1.0)]
    while stack:
        level, key, w = stack.pop()
        bound = bounds[n - 1 - level]
        last = level + 1 == n
        for k, v in reversed(items[level]):
            w2 = w * v
            if w2 >= bound:
                if last:
                    out[key + k] = w2
                else:
                    stack.append((level + 1, key + k, w2))
    total = sum(out.values())
    return {k: v / total for k, v in out.items()}


def dict_sample(d, count):
    keys = list(d)
    cumulative = list(itertools.accumulate(d.values()))
    return random.choices(keys, cum_weights=cumulative, k=count)


def dict_normalised(d, threshold=0.0):
    kept = {k: v for k, v in d.items() if v > threshold}
    total = sum(kept.values())
    return {k: v / total for k, v in kept.items()}


print_distribution_header()

# d1 * d2, two distributions of 10^3 entries.
a, b = random_counts(16, 4, 1000), random_counts(16, 4, 1000)
da, db = as_ours(a), as_ours(b)
assert len(da * db) == len(dict_product(a, b)) == 10**6
pa, pb = np.array(list(a.values())), np.array(list(b.values()))
lea_time = None
if lea is not None:
    la = lea.pmf({k: v for k, v in a.items()})
    lb = lea.pmf({k: v for k, v in b.items()})
    lea_time = best_time(lambda: (la + lb).get_alea(), repeat=1)  # tuple concatenation of the joint outcomes
row("d1 * d2 (10^3 x 10^3)", best_time(lambda: da * db, repeat=3), best_time(lambda: dict_product(a, b), repeat=3),
    best_time(lambda: (lambda o: o / o.sum())(np.outer(pa, pb).ravel()), repeat=3), lea_time)

# list_tensor_product of 6 distributions of 10 entries.
ops = [random_counts(3, 3, 10) for _ in range(6)]
ours_ops = [as_ours(op) for op in ops]
for threshold in (0.0, 1e-7):
    assert len(cz.FSDistribution.list_tensor_product(ours_ops, prob_threshold=threshold)) == len(
        dict_list_product(ops, threshold))
    arrays = [np.array(list(op.values())) for op in ops]

    def numpy_list():
        out = arrays[0]
        for x in arrays[1:]:
            out = np.outer(out, x).ravel()
        out = out[out >= threshold]
        return out / out.sum()

    row(f"list product 6 x 10, t={threshold:g}",
        best_time(lambda: cz.FSDistribution.list_tensor_product(ours_ops, prob_threshold=threshold)),
        best_time(lambda: dict_list_product(ops, threshold)), best_time(numpy_list))

# sample(10**6) from 10^5 entries.
big = random_counts(24, 6, 10**5)
dbig = as_ours(big)
p = np.array(list(big.values()))
generator = np.random.default_rng(1)
row("sample 10^6 of 10^5", best_time(lambda: dbig.sample(10**6, False), repeat=3),
    best_time(lambda: dict_sample(big, 10**6), repeat=3),
    best_time(lambda: generator.choice(len(p), size=10**6, p=p), repeat=3))

# to_distribution() and trim of 10^6 entries.
huge = dict_product(a, b)
f = (da * db).to_function()
arr = np.array(list(huge.values()))
row("to_distribution 10^6", best_time(f.to_distribution, repeat=3), best_time(lambda: dict_normalised(huge), repeat=3),
    best_time(lambda: (lambda x: x / x.sum())(arr[arr > 0]), repeat=3))
cut = float(np.median(arr))


def trim_ours():
    d = cz.FSDistribution(f)
    d.trim(cut)


copy_time = best_time(lambda: cz.FSDistribution(f), repeat=3)
row("trim 10^6 (after a copy)", best_time(trim_ours, repeat=3) - copy_time,
    best_time(lambda: dict_normalised(huge, cut), repeat=3),
    best_time(lambda: (lambda x: x / x.sum())(arr[arr > cut]), repeat=3))

kernel = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_fs_distribution"
if kernel.exists():
    print(subprocess.run([str(kernel)], check=True, capture_output=True, text=True).stdout, end="")
else:
    print(f"skipping the C++ kernel figures: {kernel} is not built (make build)", file=sys.stderr)
