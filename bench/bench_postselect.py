"""PostSelect: one call from Python, Node::evaluate in C++, and parsing.

run: python bench/bench_postselect.py

Calls: every state of 12 modes and 4 photons, tested by `ps(state)` and `ps(state, total)` beside the same test
written as a Python lambda, both on a tuple of counts already in hand (the floor of any call) and on
`tuple(state)` (what a user holding a state pays). Node::evaluate comes from the C++ kernel bench, on the same
states, beside the lambda on a tuple in hand. Parsing: typical expressions per second, and long texts of 1 kB
to 100 kB (flat groups, and groups nested up to the nesting cap) whose time must grow linearly.
"""
import itertools
import pathlib
import platform
import subprocess
import time

import corvalith as cz
from _common import best_time, cpu_model, ratio

EXPRESSIONS = [
    ("one condition", "[3] == 1", lambda c: c[3] == 1),
    ("docstring", "[0,1] == 1 & [2] > 1", lambda c: c[0] + c[1] == 1 and c[2] > 1),
    ("six, NOT, XOR", "([0,1] == 1 & [2,3] > 0 & ! [4] == 2) ^ ([5,6,7] < 2 | [8] != 1) ^ [9,10,11] >= 1",
     lambda c: ((c[0] + c[1] == 1 and c[2] + c[3] > 0 and not c[4] == 2)
                ^ (c[5] + c[6] + c[7] < 2 or c[8] != 1) ^ (c[9] + c[10] + c[11] >= 1))),
]
KERNEL = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_postselect"


def states_of(m, n):
    for combo in itertools.combinations_with_replacement(range(m), n):
        counts = [0] * m
        for mode in combo:
            counts[mode] += 1
        yield counts


def per_call(fn, items):
    return best_time(lambda: [fn(x) for x in items], repeat=7) / len(items) * 1e9


def kernel_figures():
    if not KERNEL.exists():
        print(f"skipping the C++ kernel figures: {KERNEL} is not built (make build)")
        return None
    out = subprocess.run([str(KERNEL), *(text for _, text, _ in EXPRESSIONS)], check=True, capture_output=True,
                         text=True).stdout.split("\n")
    return [float(line.split()[0]) for line in out if line]


def calls():
    counts = list(states_of(12, 4))
    states = [cz.FockState(c) for c in counts]
    tuples = [tuple(c) for c in counts]
    kernel = kernel_figures()
    print(f"per call, ns, over the {len(states)} states of 12 modes and 4 photons")
    print(f"{'expression':<15} {'ps(s)':>8} {'ps(s,n)':>8} {'λ(t)':>8} {'λ(tuple(s))':>12} {'λ(t)/ps':>8} "
          f"{'λ(tuple(s))/ps':>15} {'evaluate':>9} {'λ(t)/evaluate':>14}")
    for name, text, truth in EXPRESSIONS:
        ps = cz.PostSelect(text)
        assert [ps(s) for s in states] == [truth(t) for t in tuples]
        ours = per_call(ps, states)
        total = per_call(lambda s: ps(s, 4), states)
        in_hand = per_call(truth, tuples)
        from_state = per_call(lambda s: truth(tuple(s)), states)
        evaluate = kernel[EXPRESSIONS.index((name, text, truth))] if kernel else None
        print(f"{name:<15} {ours:>8.1f} {total:>8.1f} {in_hand:>8.1f} {from_state:>12.1f} {ratio(in_hand, ours):>8} "
              f"{ratio(from_state, ours):>15} {evaluate or 0:>9.2f} {ratio(in_hand, evaluate):>14}")
    print("targets: ps(s) at most 1.5x λ(t) (λ(t)/ps >= 0.67x), at least 3x faster than λ(tuple(s)); "
          "evaluate at least 20x faster than λ(t)")


def flat(size):
    parts, k = [], 0
    while sum(map(len, parts)) + 3 * len(parts) < size:
        parts.append(f"[{k % 12},{(k + 1) % 12}] == {k % 3}")
        k += 1
    return " & ".join(parts)


def nested(size):
    """Groups nested to the cap, as many side by side as the size asks."""
    one = "[0] == 1"
    for k in range(85):  # three levels each (bracket, NOT, bracket): 255, under the cap of 256
        one = f"(! ({one}) | [{k % 12}] > 0)"
    copies = max(1, size // len(one))
    return " ^ ".join([one] * copies)


def parsing():
    typical = [text for _, text, _ in EXPRESSIONS] + ["[0] == 0 & [1] == 0 & [2] == 1", "! ([0, 1] < 2)"]
    rate = len(typical) / best_time(lambda: [cz.PostSelect(t) for t in typical], repeat=7, number=200)
    print(f"\nparsing: {rate:,.0f} typical expressions per second (target at least 10,000)")
    print(f"{'text':<8} {'bytes':>8} {'ms':>9} {'µs per kB':>10}")
    for kind, make in [("flat", flat), ("nested", nested)]:
        for size in [1000, 10000, 100000]:
            text = make(size)
            seconds = best_time(lambda: cz.PostSelect(text), repeat=5)
            print(f"{kind:<8} {len(text):>8} {seconds * 1e3:>9.3f} {seconds * 1e6 / (len(text) / 1000):>10.1f}")


def main():
    print(f"machine: {cpu_model()}, Python {platform.python_version()}")
    start = time.perf_counter()
    calls()
    parsing()
    print(f"\n({time.perf_counter() - start:.1f} s)")


if __name__ == "__main__":
    main()
