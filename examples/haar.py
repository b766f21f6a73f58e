"""The Haar-random unitary of the examples and the tests: one recipe, so that a seed gives the same matrix in
every file."""
import numpy as np


def haar_unitary(m, rng):
    """A Haar-random m x m unitary: the QR of a complex Gaussian matrix, with the phases of R's diagonal fixed.
    rng is a NumPy Generator, drawn from in place, or a seed for a fresh one."""
    rng = np.random.default_rng(rng)
    z = (rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    d = np.diagonal(r)
    return q * (d / np.abs(d))
