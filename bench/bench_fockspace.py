"""Fock-space kernels: generating a space, find, and the SLOS layer step.

run: python bench/bench_fockspace.py

References measured in the same run: the same enumeration by itertools, look-ups of the same states in a Python
dict, the same layer step vectorised with NumPy, and the machine's memory bandwidth (a large NumPy copy).
"""
import itertools

import numpy as np

import corvalith as cz
from _common import best_time, ratio

rng = np.random.default_rng(7)


def generate_space(m=12, n=10):
    print(f"== generate m={m} n={n}")

    def ours():
        array = cz.FSArray(m, n)
        array.generate()
        return array

    def reference():
        codes = itertools.chain.from_iterable(itertools.combinations_with_replacement(range(m), n))
        return np.fromiter(codes, dtype=np.uint8).reshape(-1, n)

    array, codes = ours(), reference()
    assert array.count() == len(codes)
    for i in rng.integers(0, len(codes), 100):  # the same states in the same order
        assert [array[int(i)][k] for k in range(m)] == np.bincount(codes[i], minlength=m).tolist()
    t_ours, t_ref = best_time(ours), best_time(reference)
    print(f"{'states':>10} {'bytes':>10} {'corvalith':>11} {'itertools':>11} {'ratio':>7}")
    print(f"{array.count():>10} {array.size():>10} {t_ours * 1e3:>9.2f}ms {t_ref * 1e3:>9.2f}ms {ratio(t_ref, t_ours)}")
    return array


def find_calls(array, calls=10**6):
    print(f"== {calls} find calls on m={array.m} n={array.n}")
    picks = rng.integers(0, array.count(), 10**5)
    states = [array[int(i)] for i in picks]
    table = {fs: i for i, fs in enumerate(array)}  # Python's own hash map over the same states
    rounds = calls // len(states)
    assert [array.find(fs) for fs in states] == [table[fs] for fs in states] == picks.tolist()

    def ours():
        find = array.find
        for _ in range(rounds):
            for fs in states:
                find(fs)

    def reference():
        get = table.get
        for _ in range(rounds):
            for fs in states:
                get(fs)

    def overhead():  # one bound call that does no work: what any binding costs from Python
        count = array.count
        for _ in range(rounds):
            for _fs in states:
                count()

    t_ours, t_ref, t_call = best_time(ours, repeat=3), best_time(reference, repeat=3), best_time(overhead, repeat=3)
    print(f"{'corvalith':>11} {'dict.get':>11} {'ratio':>7} {'call only':>11}")
    print(f"{t_ours / calls * 1e9:>9.1f}ns {t_ref / calls * 1e9:>9.1f}ns {ratio(t_ref, t_ours)} "
          f"{t_call / calls * 1e9:>9.1f}ns   per call")


def memory_bandwidth(megabytes=512):
    src = np.ones(megabytes * 2**20 // 8)
    dst = np.empty_like(src)
    t = best_time(lambda: np.copyto(dst, src), repeat=5)
    return 2 * src.nbytes / t  # read and write


def layer_step(m=16, n=8):
    print(f"== SLOS layer step m={m} n={n}")
    current, parent = cz.FSArray(m, n), cz.FSArray(m, n - 1)
    t_map = best_time(lambda: cz.FSMap(current, parent, True), repeat=3)
    fsmap = cz.FSMap(current, parent, True)
    u = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    col = 3
    values = rng.normal(size=parent.count()) + 1j * rng.normal(size=parent.count())
    out = np.empty(current.count(), dtype=complex)

    # The transitions, read once from the map, drive the NumPy reference.
    children = np.array([[fsmap.get(p, k) for k in range(m)] for p in range(parent.count())], dtype=np.uint64)
    present = children != cz.npos
    parents_of = np.broadcast_to(np.arange(parent.count())[:, None], children.shape)[present]
    modes_of = np.broadcast_to(np.arange(m)[None, :], children.shape)[present]
    children_of = children[present].astype(np.int64)
    transitions = len(children_of)

    def reference():
        w = values[parents_of] * u[modes_of, col]
        return np.bincount(children_of, w.real, len(out)) + 1j * np.bincount(children_of, w.imag, len(out))

    fsmap.compute_slos_layer(u, m, col, out, values)
    np.testing.assert_allclose(out, reference(), rtol=1e-12, atol=1e-12)
    t_ours = best_time(lambda: fsmap.compute_slos_layer(u, m, col, out, values), repeat=20)
    t_ref = best_time(reference, repeat=3)
    moved = fsmap.size() + values.nbytes + out.nbytes  # every array touched once
    bandwidth = memory_bandwidth()
    print(f"parents {parent.count()}, states {current.count()}, transitions {transitions}, "
          f"table {fsmap.size()} bytes ({fsmap.size() // (m * parent.count())} per entry), "
          f"map built in {t_map * 1e3:.1f}ms")
    print(f"{'corvalith':>11} {'numpy':>11} {'ratio':>7} {'ns/transition':>14} {'effective':>11} {'memory':>11}")
    print(f"{t_ours * 1e3:>9.2f}ms {t_ref * 1e3:>9.2f}ms {ratio(t_ref, t_ours)} "
          f"{t_ours / transitions * 1e9:>14.2f} {moved / t_ours / 1e9:>7.1f}GB/s {bandwidth / 1e9:>7.1f}GB/s")


if __name__ == "__main__":
    space = generate_space()
    find_calls(space)
    layer_step()
