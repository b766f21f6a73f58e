"""Independent truth for the strong back-ends: every output amplitude of a linear-optical network from the
permanent formula, with permanents summed over all permutations. Uses nothing of corvalith.

States are tuples of per-mode photon counts. The amplitude of output t for input s through U (output modes are
U's rows, input modes its columns) is perm(U[rows of t, columns of s]) / sqrt(prod t_i! * prod s_j!), where each
mode's row (column) is repeated as often as t (s) holds photons there.
"""
import itertools
import math

import numpy as np


def natural_order(m, n):
    """Every state of n photons in m modes, in natural order: |n,0,...,0> first, |0,...,0,n> last."""
    states = [c for c in itertools.product(range(n + 1), repeat=m) if sum(c) == n]
    return sorted(states, reverse=True)


def permanent(a):
    """Permanent of a square matrix by the sum over all permutations; 1 for the 0 x 0 matrix."""
    k = len(a)
    return sum(math.prod(a[i][p[i]] for i in range(k)) for p in itertools.permutations(range(k)))


def prodnfact(counts):
    return math.prod(math.factorial(c) for c in counts)


def repeated(counts):
    """The mode of each photon, ascending: (1, 2, 0) -> [0, 1, 1]."""
    return [mode for mode, c in enumerate(counts) for _ in range(c)]


def amplitude(u, s, t):
    """The transition amplitude <t|U|s>."""
    u = np.asarray(u, dtype=complex)
    rows, cols = repeated(t), repeated(s)
    sub = [[u[r, c] for c in cols] for r in rows]
    return complex(permanent(sub)) / math.sqrt(prodnfact(s) * prodnfact(t))


def outputs(u, s, keep=None):
    """(states, amplitudes): every output state of the input s that `keep` accepts (all without it), in natural
    order over U's rows, with its amplitude."""
    m = np.asarray(u).shape[0]
    states = [t for t in natural_order(m, sum(s)) if keep is None or keep(t)]
    return states, [amplitude(u, s, t) for t in states]


def beam_splitter():
    """The balanced 50:50 splitter: rows (1, 1) and (1, -1) over sqrt(2); |1,1> never leaves as |1,1>."""
    return np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
