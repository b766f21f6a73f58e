"""StateVector kernels: the tensor product of two 10^3-component vectors, normalising its 10^6 components, and
drawing 10^6 samples from a 10^4-component vector.

run: python bench/bench_state_vector.py [components samples]   (default: 1000 1000000)

References, measured in the same run: NumPy on the bare amplitude arrays (np.kron; a norm and a division;
Generator.choice with p, which also draws by searching cumulative sums), which carries no states at all, and
pure Python on a dict from count tuples to complex amplitudes, the obvious pure-Python superposition
(random.choices with cumulative weights for sampling, which bisects too). Our samples come back as a list of new
FockState objects, NumPy's as an array of indices, random.choices' as references to the stored keys; the C++
kernel figures printed last show the core without any Python object.
"""
import pathlib
import random
import subprocess
import sys
from itertools import islice

import numpy as np

import corvalith as cz
from _common import best_time, ratio
from bench_states import counts_space

SV = cz.StateVector


def superposition(counts, amplitudes):
    v = SV()
    for c, a in zip(counts, amplitudes):
        v += complex(a) * SV(list(c))
    return v


def dict_tensor(a, b):
    return {ka + kb: va * vb for ka, va in a.items() for kb, vb in b.items()}


def dict_normalize(d):
    norm = sum(abs(x) ** 2 for x in d.values()) ** 0.5
    return {k: x / norm for k, x in d.items()}


def row(name, ours, references):
    cells = "".join(f"{t * 1e3:>10.2f}ms {ratio(t, ours)}" for t in references)
    print(f"{name:<34} {ours * 1e3:>10.2f}ms {cells}")


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    draws = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rng = np.random.default_rng(7)

    counts = list(islice(counts_space(9, 5), size))
    amp_a = rng.normal(size=len(counts)) + 1j * rng.normal(size=len(counts))
    amp_b = rng.normal(size=len(counts)) + 1j * rng.normal(size=len(counts))
    a, b = superposition(counts, amp_a), superposition(counts, amp_b)
    da, db = dict(zip(counts, amp_a)), dict(zip(counts, amp_b))

    product = a * b
    assert len(product) == len(a) * len(b)
    assert np.allclose([x for _, x in product.unnormalized_iterator()], np.kron(amp_a, amp_b))

    print(f"{'':<34} {'corvalith':>12} {'numpy':>12} {'':>8} {'pure python':>12}")
    row(f"tensor product {len(a)} x {len(b)}", best_time(lambda: a * b, repeat=3),
        [best_time(lambda: np.kron(amp_a, amp_b), repeat=3), best_time(lambda: dict_tensor(da, db), repeat=1)])

    flat = np.kron(amp_a, amp_b)
    dflat = dict_tensor(da, db)

    def ours_normalize():
        product.__imul__(2.0)  # clears the flag without touching the states
        product.normalize()

    def numpy_normalize():
        x = flat * 2.0
        return x / np.linalg.norm(x)

    row(f"scale and normalise {len(product)}", best_time(ours_normalize, repeat=3),
        [best_time(numpy_normalize, repeat=3), best_time(lambda: dict_normalize(dflat), repeat=1)])
    del product, flat, dflat

    many = list(islice(counts_space(15, 5), 10 * size))
    amp = rng.normal(size=len(many)) + 1j * rng.normal(size=len(many))
    v = superposition(many, amp)
    v.normalize()
    p = np.abs([x for _, x in v]) ** 2
    generator = np.random.default_rng(1)

    cz.set_seed(1)
    drawn = v.samples(draws)
    index = {s: i for i, s in enumerate(v.keys())}
    freq = np.bincount([index[s] for s in drawn], minlength=len(v)) / draws
    assert np.abs(freq - p).max() < 6 * np.sqrt(p.max() / draws)  # same distribution before any timing

    keys = [tuple(s) for s in v.keys()]
    cumulative = list(np.cumsum(p))
    row(f"samples {draws} of {len(v)}", best_time(lambda: v.samples(draws), repeat=3),
        [best_time(lambda: generator.choice(len(p), size=draws, p=p / p.sum()), repeat=3),
         best_time(lambda: random.choices(keys, cum_weights=cumulative, k=draws), repeat=3)])
    row(f"sample x {draws // 100} (walks the components)",
        best_time(lambda: [v.sample() for _ in range(draws // 100)], repeat=1), [])

    kernel = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_state_vector"
    if kernel.exists():
        print(subprocess.run([str(kernel), str(size), str(draws)], check=True, capture_output=True, text=True).stdout,
              end="")
    else:
        print(f"skipping the C++ kernel figures: {kernel} is not built (make build)")


if __name__ == "__main__":
    main()
