import copy
import math

import numpy as np
import pytest

import corvalith as cz
from amplitude_oracle import haar_unitary, outputs

SPLITTER = np.array([[1, 1j], [1j, 1]]) * 0.7071068

SLAP_DOC = (
    "SLAP is a strong simulation back-end able to compute all probability amplitudes at once efficiently.\n\n"
    "Usage example:\n\n"
    ">>> import corvalith as cz\n"
    ">>> import numpy as np\n"
    ">>> slap = cz.SLAP()\n"
    ">>> slap.set_unitary(np.array([[1, 1j], [1j, 1]]) * 0.7071068)\n"
    ">>> slap.set_input_state(cz.FockState([1, 1]))\n"
    ">>> print(slap.all_amplitudes())\n"
    "[0.707106818813453j, 0j, 0.707106818813453j]\n"
)

METHOD_DOCS = {
    "all_amplitudes": "Compute the probability amplitudes for all possible output states\n\n"
    ":return: A vector of amplitudes (complex), ordered in Tarnvale natural Fock space order\n",
    "all_probabilities": "Compute the probabilities for all possible output states\n\n"
    ":return: A vector of probabilities (real), ordered in Tarnvale natural Fock space order\n",
    "distribution": "Compute the probability distribution from the unitary circuit and the input state\n\n"
    ":return: The output distribution\n",
    "set_unitary": "Set the unitary matrix of a linear optics circuit\n\n:param u: The unitary matrix\n",
    "set_input_state": "Set the input state of a linear optics circuit\n\n"
    ":param input_state: A perfect input state, which size matches the unitary matrix's\n",
    "set_mask": "Set a mask to discard part of the Fock space. This saves time and memory during a simulation.\n\n"
    ":param mask: A ``FSMask`` instance\n",
}


@pytest.fixture
def precision():
    saved = cz.Config.unitary_check_precision
    yield
    cz.Config.unitary_check_precision = saved


def slap(u, counts, mask=None):
    s = cz.SLAP()
    s.set_unitary(u)
    s.set_input_state(cz.FockState(list(counts)))
    if mask is not None:
        s.set_mask(mask)
    return s


# Inputs of one to four photons run the unrolled kernels (bunched ones included), five and six the general loop.
ORACLE_CASES = [
    pytest.param((0, 1, 0), None, id="n1"),
    pytest.param((1, 1, 0), None, id="n2"),
    pytest.param((2, 0, 0), None, id="n2-bunched"),
    pytest.param((1, 0, 1, 1), None, id="n3"),
    pytest.param((0, 3, 0, 0), None, id="n3-bunched"),
    pytest.param((1, 1, 1, 1), None, id="n4"),
    pytest.param((2, 0, 2, 0), None, id="n4-bunched"),
    pytest.param((1, 1, 1, 1, 1), None, id="n5"),
    pytest.param((2, 1, 0, 2, 0), None, id="n5-bunched"),
    pytest.param((1, 1, 1, 0, 2, 1), None, id="n6"),
    pytest.param((1, 1, 0), ["1**", "*2*"], id="n2-masked"),
    pytest.param((1, 0, 1, 1), ["0***", "**1*"], id="n3-masked"),
    pytest.param((2, 0, 2, 0), ["1***", "**0*"], id="n4-masked"),
    pytest.param((1, 1, 1, 1, 1), ["1****", "*1*1*"], id="n5-masked"),
    pytest.param((1, 1, 1, 0, 2, 1), ["**0***", "2*****"], id="n6-masked"),
]


@pytest.mark.parametrize(("counts", "conditions"), ORACLE_CASES)
def test_amplitudes_match_permanents(rng, counts, conditions):
    m, n = len(counts), sum(counts)
    u = haar_unitary(m, rng)
    mask = cz.FSMask(m, n, conditions) if conditions else None
    keep = (lambda t: mask.match(cz.FockState(list(t)))) if mask else None
    states, expected = outputs(u, counts, keep)
    s = slap(u, counts, mask)
    amplitudes = s.all_amplitudes()
    assert len(amplitudes) == len(states) > 0
    assert np.allclose(amplitudes, expected, rtol=0, atol=1e-12)
    assert s.all_probabilities() == [abs(a) ** 2 for a in amplitudes] or np.allclose(
        s.all_probabilities(), np.abs(amplitudes) ** 2, rtol=0, atol=1e-15)
    if mask is None:
        assert math.isclose(sum(s.all_probabilities()), 1.0, rel_tol=1e-12)


def test_docstring_example_prints_exactly():
    assert str(slap(SPLITTER, (1, 1)).all_amplitudes()) == "[0.707106818813453j, 0j, 0.707106818813453j]"
    assert np.allclose(slap(SPLITTER, (1, 1)).all_probabilities(), [0.5, 0, 0.5], atol=1e-6)


@pytest.mark.parametrize(("counts", "expected"), [
    pytest.param((2, 0), [0.5, 0.7071068j, -0.5], id="bunched"),
    pytest.param((1, 0), [0.7071068, 0.7071068j], id="one-photon"),
])
def test_splitter_cases(counts, expected):
    assert np.allclose(slap(SPLITTER, counts).all_amplitudes(), expected, atol=1e-6)


def test_identity_keeps_the_input():
    assert slap(np.eye(3), (1, 1, 0)).all_amplitudes() == [0, 1, 0, 0, 0, 0]


def test_two_state_mask_keeps_natural_order(rng):
    u = haar_unitary(3, rng)
    s = slap(u, (1, 1, 0), cz.FSMask(3, 2, ["011", "110"]))
    _, expected = outputs(u, (1, 1, 0), lambda t: t in [(1, 1, 0), (0, 1, 1)])
    assert np.allclose(s.all_amplitudes(), expected, atol=1e-12)
    s.set_mask(None)
    assert len(s.all_amplitudes()) == 6


def test_mask_change_and_removal_recompute(rng):
    u = haar_unitary(3, rng)
    s = slap(u, (1, 0, 1), cz.FSMask(3, 2, ["2**"]))
    assert len(s.all_amplitudes()) == 1
    s.set_mask(cz.FSMask(3, 2, ["*1*"]))
    assert len(s.all_amplitudes()) == 2
    s.set_mask(None)
    _, expected = outputs(u, (1, 0, 1))
    assert np.allclose(s.all_amplitudes(), expected, atol=1e-12)


def test_vacuum():
    s = cz.SLAP()
    s.set_input_state(cz.FockState([0, 0, 0]))
    assert s.all_amplitudes() == [1]
    assert s.all_probabilities() == [1.0]
    s.set_unitary(np.eye(3))
    s.set_mask(cz.FSMask(3, 2, ["1**"]))  # can still be met by adding photons
    assert s.all_amplitudes() == [1]


def test_vacuum_under_a_mask_that_refuses_it_gives_nothing():
    s = slap(np.eye(3), (0, 0, 0), cz.FSMask(3, 2, ["11*"]))
    s.set_mask(cz.FSMask(3, 1, ["2**"]))  # two photons in mode 0 cannot fit in one
    assert s.all_amplitudes() == []
    assert s.all_probabilities() == []


@pytest.mark.parametrize(("counts", "mask", "error", "message"), [
    pytest.param((1, 0), None, IndexError, "invalid mode", id="fewer-modes"),
    pytest.param((1, 0, 0, 0), None, RuntimeError, "Matrix/input state sizes mismatch", id="more-modes"),
    pytest.param((0, 0, 0, 1), None, RuntimeError, "Matrix/input state sizes mismatch", id="photon-beyond"),
    pytest.param((1, 0, 0), cz.FSMask(4, 1, ["1***"]), RuntimeError,
                 r"FsMask::match\(\): incoherent sizes: FsMask m = 4 / FockState m = 3", id="mask-modes"),
    pytest.param((0, 0, 0), cz.FSMask(4, 1, ["1***"]), RuntimeError, "incoherent sizes", id="mask-modes-vacuum"),
])
def test_computation_errors_repeat_and_cache_nothing(counts, mask, error, message):
    s = slap(np.eye(3), counts, mask)
    for _ in range(2):
        with pytest.raises(error, match=message):
            s.all_amplitudes()
        with pytest.raises(error, match=message):
            s.all_probabilities()


def test_photons_without_unitary():
    s = cz.SLAP()
    s.set_input_state(cz.FockState([1]))
    with pytest.raises(RuntimeError, match="Matrix/input state sizes mismatch"):
        s.all_amplitudes()


def test_more_than_thirty_photons_refused_before_allocating():
    s = slap(np.eye(2), (31, 0))
    with pytest.raises(ValueError, match="at most 30 photons"):
        s.all_amplitudes()


def test_tight_mask_on_a_huge_space():
    # The whole space of 40 modes and 10 photons would take 131 GB of amplitudes.
    conditions = ["1" * 10 + "0" * 30, "0" * 30 + "1" * 10, "5" + "0" * 38 + "5"]
    s = slap(np.eye(40), [1] * 10 + [0] * 30, cz.FSMask(40, 10, conditions))
    assert s.all_amplitudes() == [0, 1, 0]  # |5,0,...,0,5> comes first in natural order


def test_unitarity_check(rng, precision):
    u = haar_unitary(3, rng)
    s = slap(u, (1, 1, 0))
    before = s.all_amplitudes()
    with pytest.raises(RuntimeError, match="Matrix is not unitary"):
        s.set_unitary(u * 1.01)
    assert s.all_amplitudes() == before
    cz.Config.unitary_check_precision = 0.1
    s.set_unitary(u * 1.01)
    assert np.allclose(s.all_amplitudes(), np.array(before) * 1.01 ** 2, atol=1e-12)


def test_tall_isometry_takes_m_from_its_columns(rng):
    u = haar_unitary(4, rng)
    s = slap(u[:, :3], (1, 0, 1))  # four rows, three columns: only the first three rows are read
    _, expected = outputs(u[:3, :3], (1, 0, 1))
    assert np.allclose(s.all_amplitudes(), expected, atol=1e-12)


def test_docstrings():
    assert cz.SLAP.__doc__ == SLAP_DOC
    for name, text in METHOD_DOCS.items():
        assert "\n\n" + text in getattr(cz.SLAP, name).__doc__


@pytest.mark.parametrize("copier", [copy.copy, lambda s: copy.deepcopy(s, {})], ids=["copy", "deepcopy"])
def test_copies_carry_amplitudes_and_stay_independent(rng, copier):
    u = haar_unitary(3, rng)
    s = slap(u, (1, 1, 1))
    before = s.all_amplitudes()
    c = copier(s)
    assert type(c) is cz.SLAP and c.all_amplitudes() == before
    c.set_unitary(np.eye(3))
    c.set_mask(cz.FSMask(3, 3, ["111"]))
    assert c.all_amplitudes() == [1]
    assert s.all_amplitudes() == before


def test_argument_errors():
    s = cz.SLAP()
    with pytest.raises(TypeError):
        s.set_mask()
    with pytest.raises(TypeError):
        s.set_input_state(None)
