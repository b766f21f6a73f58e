"""SVDistribution beside a dict keyed by tuples of per-mode counts and tags, NumPy on bare arrays and lea.

run: python bench/bench_sv_distribution.py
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
F, N = cz.FockState, cz.NoisyFockState


def random_keys(m, size):
    """`size` distinct one-component keys of m modes: per-mode counts and a tag per occupied mode."""
    out = {}
    while len(out) < size:
        counts = tuple(int(x) for x in rng.integers(0, 2, size=m))
        tags = tuple(int(rng.integers(0, 2)) if c else 0 for c in counts)
        out[(counts, tags)] = float(rng.uniform())
    return out


def ket(counts, tags):
    return "|" + ",".join("{%d}" % t if c else "0" for c, t in zip(counts, tags)) + ">"


def as_ours(d):
    return cz.SVDistribution({cz.StateVector(N(ket(*k))): v for k, v in d.items()})


def dict_product(a, b):
    return {(ka[0] + kb[0], ka[1] + kb[1]): pb * pa for ka, pa in a.items() for kb, pb in b.items()}


def dict_list_product(ops, threshold):
    n = len(ops)
    largest = [max(op.values()) for op in ops]
    bounds = [threshold] * n
    for k in range(1, n):
        bounds[k] = bounds[k - 1] / largest[n - k]
    items = [list(op.items()) for op in ops]
    out = {}
    stack = [(0, ((), ()), 1.0)]
    while stack:
        level, key, w = stack.pop()
        bound = bounds[n - 1 - level]
        last = level + 1 == n
        for k, v in reversed(items[level]):
            w2 = w * v
            if w2 >= bound:
                combined = (key[0] + k[0], key[1] + k[1])
                if last:
                    out[combined] = w2
                else:
                    stack.append((level + 1, combined, w2))
    return out


def dict_normalize(d):
    total = sum(abs(v) for v in d.values())
    return {k: v / total for k, v in d.items()}


print_distribution_header()

a, b = random_keys(10, 1000), random_keys(10, 1000)
da, db = as_ours(a), as_ours(b)
assert len(da * db) == len(dict_product(a, b)) == 10**6
pa, pb = np.array(list(a.values())), np.array(list(b.values()))
row("d * e (10^3 x 10^3)", best_time(lambda: da * db, repeat=3), best_time(lambda: dict_product(a, b), repeat=3),
    best_time(lambda: np.outer(pa, pb).ravel(), repeat=3))

one = {((0,), (0,)): 0.1, ((1,), (0,)): 0.8, ((1,), (1,)): 0.1}
ours_one = cz.SVDistribution({F([0]): 0.1, F([1]): 0.8, N("|{1}>"): 0.1})
for threshold in (0.0, 1e-6):
    ops = [one] * 12
    assert len(cz.SVDistribution.list_tensor_product([ours_one] * 12, threshold)) == len(dict_list_product(ops, threshold))
    arr = np.array(list(one.values()))

    def numpy_list():
        out = arr
        for _ in range(11):
            out = np.outer(out, arr).ravel()
        return out[out >= threshold]

    row(f"list product 12 x 3, t={threshold:g}",
        best_time(lambda: cz.SVDistribution.list_tensor_product([ours_one] * 12, threshold), repeat=3),
        best_time(lambda: dict_list_product(ops, threshold), repeat=3), best_time(numpy_list, repeat=3))

big = da * db
huge = dict_product(a, b)
values = np.array(list(huge.values()))
row("normalize 10^6", best_time(big.normalize, repeat=3), best_time(lambda: dict_normalize(huge), repeat=3),
    best_time(lambda: values / np.abs(values).sum(), repeat=3))

keys = random_keys(16, 10**4)
dkeys = as_ours(keys)
key_list = list(keys)
cumulative = list(itertools.accumulate(keys.values()))
# Both figures include freeing the result: ours are 10^6 new StateVector objects, the reference's a list of
# references to existing keys.
sampled = best_time(lambda: dkeys.sample(10**6, False), repeat=3)
make_vectors = best_time(lambda: [cz.StateVector() for _ in range(10**6)], repeat=3)
row("sample 10^6 of 10^4 (new vectors)", sampled, best_time(
    lambda: random.choices(key_list, cum_weights=cumulative, k=10**6), repeat=3))
print(f"  for scale: 10^6 StateVector() calls from Python take {make_vectors * 1e3:.2f}ms")

kernel = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_sv_distribution"
if kernel.exists():
    print(subprocess.run([str(kernel)], check=True, capture_output=True, text=True).stdout, end="")
    print(f"  random.choices 10^6 of 10^4 (reference)  "
          f"{best_time(lambda: random.choices(key_list, cum_weights=cumulative, k=10**6), repeat=3) * 1e3:.2f}ms")
else:
    print(f"skipping the C++ kernel figures: {kernel} is not built (make build)", file=sys.stderr)
