"""State kernels: hash, ==, natural-order stepping, tensor product and set insertion, per state; the noisy and
annotated kinds (hash, ==, separate_state, product); reading annotation and ket texts.

run: python bench/bench_states.py [m n]   (default: every state of m = 12, n = 6)

From Python, FockState is timed beside plain tuples of per-mode counts (the obvious pure-Python state), both
measured here. next() has no Python binding: its figure comes from the C++ kernel benchmark, which also reports
the heap allocations of each operation and walks m = 24, n = 12 (heap codes); its reference is a pure-Python
natural-order step on a tuple code. Noisy and annotated states stand beside the same call on the FockState of
their photons (separate_state beside the same grouping by tag done in Python).

Iterating: list() of a 3-mode state of each kind beside list() of the tuple of its counts (target for FockState:
at most 0.5 us).

Reading text: one call of Annotation and of ParsedBasicState on typical texts, which must stay in microseconds
(the annotation pattern is compiled once per process). No peer reads these texts: the figure stands alone.
"""
import operator
import pathlib
import subprocess
import sys
from collections import defaultdict
from functools import partial

import corvalith as cz
from _common import best_time, ratio

F = cz.FockState
N = cz.NoisyFockState
A = cz.AnnotatedFockState


def counts_space(m, n):
    """Every per-mode count tuple of m modes and n photons, in natural order (first: all in mode 0)."""
    if m == 1:
        yield (n,)
        return
    for first in range(n, -1, -1):
        for rest in counts_space(m - 1, n - first):
            yield (first, *rest)


def python_next(code, m):
    """The natural-order successor of a photon code (a tuple of ascending modes), or None after the last."""
    for i in range(len(code) - 1, -1, -1):
        if code[i] != m - 1:
            return code[:i] + (code[i] + 1,) * (len(code) - i)
    return None


def per_item(fn, count):
    return best_time(fn, repeat=5) / count * 1e9


def main():
    m, n = (int(a) for a in sys.argv[1:3]) if len(sys.argv) > 2 else (12, 6)
    tuples = list(counts_space(m, n))
    states = [F(list(t)) for t in tuples]
    codes = [tuple(k for k, c in enumerate(t) for _ in range(c)) for t in tuples]
    assert [list(s) for s in states] == [list(t) for t in tuples]
    count = len(states)
    pairs_s, pairs_t = list(zip(states, states[1:])), list(zip(tuples, tuples[1:]))

    rows = [
        ("hash", per_item(lambda: [hash(s) for s in states], count), per_item(lambda: [hash(t) for t in tuples], count)),
        ("==", per_item(lambda: [a == b for a, b in pairs_s], count - 1),
         per_item(lambda: [a == b for a, b in pairs_t], count - 1)),
        ("tensor product", per_item(lambda: [a * b for a, b in pairs_s], count - 1),
         per_item(lambda: [a + b for a, b in pairs_t], count - 1)),
        ("set insertion", per_item(lambda: set(states), count), per_item(lambda: set(tuples), count)),
    ]

    def walk_python():
        code, steps = codes[0], 0
        while code is not None:
            code, steps = python_next(code, m), steps + 1
        return steps

    assert walk_python() == count
    rows.append(("next() (C++ below)", None, per_item(walk_python, count)))

    print(f"FockState from Python, every state of m={m}, n={n} ({count} states); reference: tuples of counts")
    print(f"{'operation':<20} {'corvalith':>12} {'reference':>12} {'ratio':>8}")
    for name, ours, ref in rows:
        ours_text = f"{ours:>9.1f} ns" if ours is not None else f"{'-':>12}"
        print(f"{name:<20} {ours_text} {ref:>9.1f} ns {ratio(ref, ours)}")

    print_listing()
    print_text_reading()

    kernel = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_fock_state"
    if kernel.exists():
        print("\nC++ kernels, per state (best of 5 rounds; allocations of one round):")
        print(subprocess.run([str(kernel)], check=True, capture_output=True, text=True).stdout, end="")
    else:
        print(f"\nskipping the C++ kernel figures: {kernel} is not built (make build)")


def noisy(n, distinct_tags):
    """n photons spread over n // 2 + 1 modes, tags cycling through `distinct_tags` values."""
    m = n // 2 + 1
    counts = [0] * m
    for i in range(n):
        counts[(i * 7) % m] += 1
    return N(F(counts), [i % distinct_tags for i in range(n)])


def python_split(pairs):
    """The photons grouped by tag, as per-tag lists of modes: the work separate_state does, done in Python."""
    groups = defaultdict(list)
    for mode, tag in pairs:
        groups[tag].append(mode)
    return [groups[t] for t in sorted(groups)]


def annotated(m, annotated_modes):
    counts = [1 + k % 3 for k in range(m)]
    return A(counts, {k: [f"lambda:{600 + k}"] * counts[k] for k in range(0, 2 * annotated_modes, 2)})


def noisy_and_annotated():
    print("\nNoisy and annotated states; reference: the same call on the FockState of the same photons")
    print(f"{'call':<46} {'corvalith':>12} {'reference':>12} {'ratio':>8}")

    def row(name, ours, reference, reference_name):
        t_ours, t_ref = best_time(ours, repeat=5, number=20000), best_time(reference, repeat=5, number=20000)
        print(f"{name:<46} {t_ours * 1e9:>9.1f} ns {t_ref * 1e9:>9.1f} ns {ratio(t_ref, t_ours)}  {reference_name}")

    for n in (4, 32):
        a, b = noisy(n, 3), noisy(n, 3)
        fa, fb = a.clear_annotations(), b.clear_annotations()
        assert a == b and hash(a) == hash(b)
        row(f"hash(NoisyFockState), n={n}", partial(hash, a), partial(hash, fa), "hash(FockState)")
        row(f"NoisyFockState == NoisyFockState, n={n}", partial(operator.eq, a, b), partial(operator.eq, fa, fb),
            "FockState ==")

    s = noisy(100, 10)
    pairs = [(s.photon2mode(i), s.get_photon_annotation(i)) for i in range(s.n)]
    expected = [[k for k in range(s.m) for _ in range(p[k])] for p in s.separate_state()]
    assert [sorted(modes) for modes in python_split(pairs)] == expected
    row("NoisyFockState.separate_state(), n=100, 10 tags", s.separate_state, partial(python_split, pairs),
        "grouping by tag in Python")

    a = annotated(50, 20)
    fa = a.clear_annotations()
    assert a == A(a) and hash(a) == hash(A(a))
    row("hash(AnnotatedFockState), m=50, 20 annotated", partial(hash, a), partial(hash, fa), "hash(FockState)")
    row("AnnotatedFockState * itself, m=50, 20 annotated", partial(a.__mul__, a), partial(fa.__mul__, fa),
        "FockState *")


def print_listing():
    print("\nlist() of a 3-mode state, per call; reference: list() of the tuple of its counts")
    print(f"{'call':<40} {'corvalith':>12} {'reference':>12} {'ratio':>8}")
    counts = (1, 0, 2)
    for state in (F(list(counts)), N("|{0},0,{0}{1}>"), A("|{a:1},0,{b:2}{b:2}>")):
        assert list(state) == list(counts)
        ours = best_time(partial(list, state), repeat=5, number=100000)
        ref = best_time(partial(list, counts), repeat=5, number=100000)
        name = f"list({type(state).__name__})"
        print(f"{name:<40} {ours * 1e6:>9.3f} us {ref * 1e6:>9.3f} us {ratio(ref, ours)}")


TEXT_CASES = [
    (cz.Annotation, "lambda:625.2"),
    (cz.Annotation, "P:H,lambda:625.2,b:1+2j"),
    (cz.ParsedBasicState, "|1,0,2>"),
    (cz.ParsedBasicState, "|{0},0,2{1}>"),
    (cz.ParsedBasicState, "|0,{lambda:625.2},{lambda:625.3}>"),
    (cz.FockState, "|1,0,2>"),
]


def print_text_reading():
    print("\nReading text, per call (no peer):")
    print(f"{'call':<54} {'corvalith':>12}")
    for ctor, text in TEXT_CASES:
        ctor(text)  # the first call compiles the annotation pattern
        seconds = best_time(partial(ctor, text), repeat=5, number=20000)
        print(f"{ctor.__name__ + '(' + repr(text) + ')':<54} {seconds * 1e6:>9.2f} us")


if __name__ == "__main__":
    main()
    noisy_and_annotated()
