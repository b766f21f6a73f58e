import copy
import itertools
import math

import numpy as np
import pytest

import corvalith as cz
from child_process import memory_error_under_limit
from amplitude_oracle import amplitude, natural_order, outputs
from haar import haar_unitary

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


# Against SLOS where permanents by permutations would take too long: the vectorised level steps up to 16 photons,
# the general loop beyond, plain and masked.
@pytest.mark.parametrize(("counts", "conditions"), [
    pytest.param((3, 2, 0, 1, 2, 0), None, id="n8"),
    pytest.param((9, 7, 0), None, id="n16"),
    pytest.param((9, 8), None, id="n17"),
    pytest.param((9, 7, 0), ["*0*", "8**"], id="n16-masked"),
    pytest.param((9, 8, 0), ["**1", "*9*"], id="n17-masked"),
])
def test_amplitudes_match_slos(rng, counts, conditions):
    u = haar_unitary(len(counts), rng)
    mask = cz.FSMask(len(counts), sum(counts), conditions) if conditions else None
    reference = cz.SLOS()
    reference.set_unitary(u)
    reference.set_input_state(cz.FockState(list(counts)))
    reference.set_mask(mask)
    expected = reference.all_amplitudes()
    assert len(expected) > 1
    assert np.allclose(slap(u, counts, mask).all_amplitudes(), expected, rtol=0, atol=1e-12)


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


def isometry_5x3(rng):
    """Five rows, three orthonormal columns: it passes the unitarity test, and two photons through it reach the
    two extra output modes with a large share of their probability."""
    return haar_unitary(5, rng)[:, :3]


@pytest.mark.parametrize("call", [
    pytest.param(lambda s: s.all_amplitudes(), id="all_amplitudes"),
    pytest.param(lambda s: s.all_probabilities(), id="all_probabilities"),
    pytest.param(lambda s: s.distribution(), id="distribution"),
    pytest.param(lambda s: cz.StrongSimulator(s).probs_svd(cz.SVDistribution(cz.StateVector(cz.FockState([1, 1, 0])))),
                 id="strong-simulator"),
])
def test_matrix_with_more_rows_than_columns_is_refused_by_the_computation(rng, call):
    u = isometry_5x3(rng)
    s = slap(u, (1, 1, 0))  # taken: its columns are orthonormal
    with pytest.raises(RuntimeError, match="Matrix/input state sizes mismatch"):
        call(s)
    s.set_unitary(haar_unitary(3, rng))
    assert sum(s.all_probabilities()) == pytest.approx(1.0, abs=1e-12)  # a square matrix computes again


def test_docstrings():
    assert cz.SLAP.__doc__ == SLAP_DOC
    for name, text in METHOD_DOCS.items():
        assert "\n\n" + text in getattr(cz.SLAP, name).__doc__


def test_distribution_pairs_states_with_probabilities(rng):
    u = haar_unitary(3, rng)
    s = slap(u, (1, 0, 1), cz.FSMask(3, 2, ["*0*", "1**"]))
    states, amplitudes = outputs(u, (1, 0, 1), lambda t: t[1] == 0 or t[0] == 1)
    d = s.distribution()
    assert sorted(tuple(k) for k in d.keys()) == sorted(states)
    for state, a in zip(states, amplitudes):
        assert d[cz.FockState(list(state))] == pytest.approx(abs(a) ** 2, abs=1e-15)
    vacuum = slap(u, (0, 0, 0), cz.FSMask(3, 1, ["2**"]))
    assert len(vacuum.distribution()) == 0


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


# --- Feed-forward -------------------------------------------------------------------------------------------------

def embed(m, block, first):
    layer = np.eye(m, dtype=complex)
    size = len(block)
    layer[first:first + size, first:first + size] = block
    return layer


def feed_forward_oracle(u, counts, entries, keep=None):
    """Per output state, the blocks that its own counts in the measured modes select, then permanents. Entries are
    ("cfg", first, last, configured, {pattern: block}, default) or ("block", block, first_mode)."""
    m = len(u)
    states = [t for t in natural_order(m, sum(counts)) if keep is None or keep(t)]
    amplitudes = []
    for t in states:
        w = np.asarray(u, dtype=complex)
        for entry in entries:
            if entry[0] == "cfg":
                _, first, last, configured, table, default = entry
                w = embed(m, table.get(tuple(t[first:last + 1]), default), configured) @ w
            else:
                w = embed(m, entry[1], entry[2]) @ w
        amplitudes.append(amplitude(w, counts, t))
    return amplitudes


def add_entries(s, entries):
    for entry in entries:
        if entry[0] == "cfg":
            s.add_feed_forward_config(cz.ConfiguratorMap(*entry[1:]))
        else:
            s.add_feed_forward_config((entry[1], entry[2]))


@pytest.mark.parametrize(("key", "counts", "expected"), [
    pytest.param((1,), (1, 1), [0, -1, 0], id="one-photon-measured"),
    pytest.param((0,), (1, 1), [0, 1, 0], id="vacuum-pattern-not-met"),
    pytest.param((0,), (0, 1), [0, -1], id="vacuum-pattern"),
    pytest.param((0,), (0, 2), [0, 0, 1], id="both-photons-see-the-block"),
])
def test_feed_forward_cases(key, counts, expected):
    s = slap(np.eye(2), counts)
    s.add_feed_forward_config(cz.ConfiguratorMap(0, 0, 1, {key: np.array([[-1]])}, np.array([[1]])))
    assert np.allclose(s.all_amplitudes(), expected, atol=1e-15)


def test_fixed_block_and_empty_map(rng):
    s = slap(np.eye(2), (1, 0))
    s.add_feed_forward_config((np.array([[1, 1], [1, -1]]) / np.sqrt(2), 0))
    assert np.allclose(s.all_amplitudes(), [1 / np.sqrt(2)] * 2, atol=1e-15)
    u, v = haar_unitary(4, rng), haar_unitary(2, rng)
    fixed, configured = slap(u, (1, 1, 0, 1)), slap(u, (1, 1, 0, 1))
    fixed.add_feed_forward_config((v, 2))
    configured.add_feed_forward_config(cz.ConfiguratorMap(0, 1, 2, {}, v))
    assert np.allclose(fixed.all_amplitudes(), configured.all_amplitudes(), atol=1e-14)


@pytest.mark.parametrize("counts", [(1, 1, 0, 1), (1, 1, 1, 1, 1)], ids=["kernels", "levels"])
def test_blocks_apply_in_list_order(rng, counts):
    m = len(counts)
    u, a, b = haar_unitary(m, rng), haar_unitary(m, rng), haar_unitary(m, rng)
    for first, second in [(a, b), (b, a)]:
        s = slap(u, counts)
        s.add_feed_forward_config((first, 0))
        s.add_feed_forward_config((second, 0))
        assert np.allclose(s.all_amplitudes(), slap(second @ first @ u, counts).all_amplitudes(), atol=1e-12)


def random_entries(rng):
    """Two chained configurators (the second measures a mode that the first configures) and a fixed block."""
    def table(modes, size):
        patterns = [p for p in itertools.product(range(3), repeat=modes) if rng.random() < 0.6]
        return {p: haar_unitary(size, rng) for p in patterns}
    return [
        ("cfg", 0, 1, 2, table(2, 2), haar_unitary(2, rng)),
        ("block", haar_unitary(2, rng), 4),
        ("cfg", 2, 2, 3, table(1, 3), haar_unitary(3, rng)),
    ]


@pytest.mark.parametrize("counts", [(1, 0, 1, 0, 0, 0), (1, 1, 0, 0, 1, 0), (0, 2, 0, 1, 0, 1),
                                    (1, 1, 1, 0, 1, 1), (2, 1, 0, 1, 1, 1)],
                         ids=["n2", "n3", "n4", "n5", "n6"])
@pytest.mark.parametrize("conditions", [None, ["1*0***", "0*0***", "*10***"]], ids=["plain", "masked"])
def test_random_configurators_match_oracle(rng, counts, conditions):
    u = haar_unitary(6, rng)
    entries = random_entries(rng)
    mask = cz.FSMask(6, sum(counts), conditions) if conditions else None
    keep = (lambda t: mask.match(cz.FockState(list(t)))) if mask else None
    s = slap(u, counts, mask)
    add_entries(s, entries)
    expected = feed_forward_oracle(u, counts, entries, keep)
    assert len(expected) > 0
    assert np.allclose(s.all_amplitudes(), expected, atol=1e-12)


def test_mask_that_skips_the_mode_after_the_measured_ones(rng):
    # No photon may enter mode 1, so the first photon beyond the measured mode 0 lands in mode 2 or 3.
    u = haar_unitary(4, rng)
    entries = [("cfg", 0, 0, 2, {(1,): haar_unitary(2, rng), (2,): haar_unitary(2, rng)}, haar_unitary(2, rng))]
    for counts in [(1, 1, 0, 0), (2, 0, 1, 1), (2, 0, 2, 1)]:
        mask = cz.FSMask(4, sum(counts), ["*0**"])
        s = slap(u, counts, mask)
        add_entries(s, entries)
        expected = feed_forward_oracle(u, counts, entries, lambda t: t[1] == 0)
        assert np.allclose(s.all_amplitudes(), expected, atol=1e-12)


def test_feed_forward_changes_empty_the_cache(rng):
    u = haar_unitary(3, rng)
    s = slap(u, (1, 1, 0))
    plain = s.all_amplitudes()
    s.add_feed_forward_config((np.array([[0, 1], [1, 0]]), 1))
    swapped = s.all_amplitudes()
    assert np.allclose(swapped, slap(embed(3, np.array([[0, 1], [1, 0]]), 1) @ u, (1, 1, 0)).all_amplitudes())
    s.reset_feed_forward()
    assert s.all_amplitudes() == plain


def test_copies_carry_feed_forward(rng):
    u = haar_unitary(3, rng)
    s = slap(u, (1, 0, 1))
    s.add_feed_forward_config((haar_unitary(2, rng), 1))
    before = s.all_amplitudes()
    c = copy.deepcopy(s)
    c.reset_feed_forward()
    assert c.all_amplitudes() != before and s.all_amplitudes() == before
    s.set_input_state(cz.FockState([1, 1, 0]))
    c.set_input_state(cz.FockState([1, 1, 0]))
    assert c.all_amplitudes() == slap(u, (1, 1, 0)).all_amplitudes()


V2 = np.array([[0, 1], [1, 0]])


def test_configurator_map_interface():
    u = np.eye(2) * 1j
    cm = cz.ConfiguratorMap(0, 1, 2, {(1, 0): V2}, u)
    assert (cm.first_measured_mode, cm.last_measured_mode, cm.first_configured_mode) == (0, 1, 2)
    for pattern in [(1, 0), [1, 0], cz.FockState([1, 0])]:
        assert np.array_equal(cm[pattern], V2) and not cm.is_default(pattern)
    for pattern in [(0, 1), (1,), ()]:
        assert np.array_equal(cm[pattern], u) and cm.is_default(pattern)
    got = cm[(1, 0)]
    got[0, 0] = 5
    assert np.array_equal(cm[(1, 0)], V2)
    view = cm.default_unitary
    with pytest.raises(ValueError):
        view[0, 0] = 2
    del cm
    assert np.array_equal(view, u)
    c = copy.copy(cz.ConfiguratorMap(1, 3, 5, {}, [[1]]))
    assert c.last_measured_mode == 3 and c.default_unitary.dtype == complex
    assert "\n:param map: dict[tuple[int], np.ndarray] associating" in cz.ConfiguratorMap.__doc__


@pytest.mark.parametrize(("args", "message"), [
    pytest.param((2, 1, 3, {}, [[1]]), "The last configured mode must be greater or equal to the first measured mode",
                 id="range"),
    pytest.param((0, 1, 2, {(1,): V2}, V2), "All measures must have a size of the number of modes", id="key-length"),
])
def test_configurator_map_errors(args, message):
    with pytest.raises(ValueError, match=message):
        cz.ConfiguratorMap(*args)


ISOMETRY = np.eye(3)[:, :2]


@pytest.mark.parametrize(("unitary", "entry", "message"), [
    pytest.param(None, (V2, 0), "The main unitary must be set before setting feed-forward", id="block-no-unitary"),
    pytest.param(None, cz.ConfiguratorMap(0, 0, 1, {}, [[1]]), "The main unitary must be set before setting",
                 id="cfg-no-unitary"),
    pytest.param(np.eye(2), cz.ConfiguratorMap(0, 0, 1, {}, V2), "Matrix is too big for the given circuit",
                 id="cfg-too-big"),
    pytest.param(np.eye(2), (V2 * 2, 1), "Matrix is not unitary", id="block-not-unitary-before-size"),
    pytest.param(np.eye(2), (V2, 1), "Matrix is too big for the given circuit", id="block-too-big"),
    pytest.param(np.eye(3), (V2, -1), "must not be negative", id="block-negative"),
    pytest.param(np.eye(3), (ISOMETRY, 0), "must be square", id="block-not-square"),
    pytest.param(np.eye(3), cz.ConfiguratorMap(-1, 0, 1, {}, V2), "must not be negative", id="cfg-negative"),
    pytest.param(np.eye(3), cz.ConfiguratorMap(0, 3, 1, {}, V2), "must lie below", id="cfg-measured-beyond"),
    pytest.param(np.eye(3), cz.ConfiguratorMap(0, 1, 1, {}, V2), "must follow its measured modes",
                 id="cfg-configured-first"),
    pytest.param(np.eye(3), cz.ConfiguratorMap(0, 0, 1, {}, ISOMETRY), "must be square", id="cfg-not-square"),
    pytest.param(np.eye(3), cz.ConfiguratorMap(0, 0, 1, {(1,): [[1]]}, V2), "must have the size of its default",
                 id="cfg-map-size"),
])
def test_add_feed_forward_errors_keep_the_back_end(rng, unitary, entry, message):
    s = cz.SLAP()
    s.set_input_state(cz.FockState([1, 0] + [0] * (0 if unitary is None else len(unitary) - 2)))
    if unitary is not None:
        s.set_unitary(unitary)
        before = s.all_amplitudes()
    with pytest.raises(RuntimeError, match=message):
        s.add_feed_forward_config(entry)
    if unitary is not None:
        assert s.all_amplitudes() == before


@pytest.mark.parametrize(("entry", "refused"), [
    pytest.param((V2, 1), True, id="block-across-the-measured-modes"),
    pytest.param(cz.ConfiguratorMap(0, 0, 1, {}, V2), True, id="cfg-across-the-measured-modes"),
    pytest.param((V2, 0), False, id="block-on-the-measured-modes"),
    pytest.param((V2, 2), False, id="block-after-the-measured-modes"),
])
def test_later_blocks_keep_a_configurators_measured_modes_apart(rng, entry, refused):
    # The configurator measures modes 0 and 1: a photon there is placed before its block is chosen, so no later
    # block may mix mode 1 with mode 2.
    u = haar_unitary(4, rng)
    cfg = ("cfg", 0, 1, 2, {(1, 0): haar_unitary(2, rng), (0, 1): haar_unitary(2, rng)}, haar_unitary(2, rng))
    s = slap(u, (1, 0, 1, 0))
    add_entries(s, [cfg])
    before = s.all_amplitudes()
    if refused:
        with pytest.raises(RuntimeError, match="must not mix the measured modes of an earlier configurator"):
            s.add_feed_forward_config(entry)
        assert s.all_amplitudes() == before
    else:
        s.add_feed_forward_config(entry)
        block = ("block", entry[0], entry[1])
        assert np.allclose(s.all_amplitudes(), feed_forward_oracle(u, (1, 0, 1, 0), [cfg, block]), atol=1e-12)


def test_entries_that_stop_fitting_fail_at_computation():
    s = slap(np.eye(3), (1, 0, 0))
    s.add_feed_forward_config((V2, 1))
    s.set_unitary(np.eye(2))
    s.set_input_state(cz.FockState([1, 0]))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="Matrix is too big for the given circuit"):
            s.all_amplitudes()


def test_add_feed_forward_config_arguments():
    a, b = slap(np.eye(3), (0, 0, 1)), slap(np.eye(3), (0, 0, 1))
    a.add_feed_forward_config((V2, 1))
    b.add_feed_forward_config([V2, 1])
    assert a.all_amplitudes() == b.all_amplitudes() == [0, 1, 0]
    for bad in [(V2, 1, 2), None]:
        with pytest.raises(TypeError):
            a.add_feed_forward_config(bad)
    assert "\n\n" + "Clears any pre-existing feed-forward information." in cz.SLAP.reset_feed_forward.__doc__
    assert "Configurators are applied in the order they are given." in cz.SLAP.add_feed_forward_config.__doc__


# --- SLAPSampler --------------------------------------------------------------------------------------------------

def sampler(u):
    x = cz.SLAPSampler()
    x.set_unitary(u)
    return x


def exact_probabilities(u, counts):
    _, amplitudes = outputs(u, counts)
    return np.abs(np.array(amplitudes)) ** 2


def total_variation(counts, probabilities):
    return 0.5 * np.abs(np.array(counts) / sum(counts) - probabilities).sum()


# Unrolled kernels up to four photons, the general loop from five; 10^5 samples go through large groups (binomial
# splits over the modes), calls of 5 samples through small ones (one draw per sample).
@pytest.mark.parametrize("counts", [(1, 1, 0), (2, 0, 1), (1, 1, 1, 1), (0, 2, 1, 2), (1, 1, 1, 1, 1, 1)],
                         ids=["n2", "n3", "n4", "n5", "n6"])
@pytest.mark.parametrize(("calls", "per_call"), [(1, 100_000), (4000, 5)], ids=["large", "small"])
def test_sampler_frequencies_match_permanents(rng, counts, calls, per_call):
    u = haar_unitary(len(counts), rng)
    x = sampler(u)
    cz.set_seed(11)
    total = np.zeros(len(natural_order(len(counts), sum(counts))), dtype=np.int64)
    for _ in range(calls):
        got = x.sampling(cz.FockState(list(counts)), per_call)
        assert len(got) == len(total) and sum(got) == per_call
        total += got
    probabilities = exact_probabilities(u, counts)
    # The expected total variation of 2*10^4 samples over at most 462 states stays well below this bound.
    assert total_variation(total, probabilities) < 0.06
    assert np.all(total[probabilities < 1e-14] == 0)


def test_sampler_hong_ou_mandel():
    counts = sampler(SPLITTER).sampling(cz.FockState([1, 1]), 10_000)
    assert counts[1] == 0 and sum(counts) == 10_000 and abs(counts[0] - 5000) < 300


def test_sampler_identity_and_one_mode():
    assert sampler(np.eye(3)).sampling(cz.FockState([1, 1, 0]), 77) == [0, 77, 0, 0, 0, 0]
    assert sampler(np.array([[1j]])).sampling(cz.FockState([3]), 9) == [9]


def test_sampler_one_photon(rng):
    u = haar_unitary(4, rng)
    cz.set_seed(3)
    counts = sampler(u).sampling(cz.FockState([0, 0, 1, 0]), 40_000)
    assert sum(counts) == 40_000
    assert total_variation(counts, np.abs(u[:, 2]) ** 2) < 0.02


@pytest.mark.parametrize("unitary", [None, np.eye(2)], ids=["no-unitary", "unitary"])
def test_sampler_without_photons(unitary):
    x = cz.SLAPSampler()
    if unitary is not None:
        x.set_unitary(unitary)
    assert x.sampling(cz.FockState([0, 0]), 12) == [12]
    assert x.sampling(cz.FockState([0, 0]), -3) == [0]


def test_sampler_seeded_repeat_and_untouched_engine(rng):
    u = haar_unitary(4, rng)
    state = cz.FockState([1, 0, 1, 1])
    results = []
    for skip in [False, True]:
        cz.set_seed(2024)
        x = sampler(u)
        if skip:  # no sample, no draw
            assert x.sampling(state, 0) == [0] * 20
            assert x.sampling(state, -5) == [0] * 20
        results.append(x.sampling(state, 500))
    assert results[0] == results[1]


def test_sampler_calls_count_their_own_samples(rng):
    x = sampler(haar_unitary(3, rng))
    first = x.sampling(cz.FockState([1, 1, 0]), 300)
    second = x.sampling(cz.FockState([1, 1, 0]), 200)
    assert sum(first) == 300 and sum(second) == 200
    first[0] += 1000
    assert sum(second) == 200
    assert sum(x.sampling(cz.FockState([2, 1, 0]), 50)) == 50


def test_sampler_copies(rng):
    x = sampler(haar_unitary(3, rng))
    for copier in [copy.copy, lambda s: copy.deepcopy(s, {})]:
        c = copier(x)
        cz.set_seed(5)
        a = c.sampling(cz.FockState([1, 0, 1]), 100)
        cz.set_seed(5)
        assert x.sampling(cz.FockState([1, 0, 1]), 100) == a
    c.set_unitary(np.eye(3))
    assert x.sampling(cz.FockState([1, 1, 0]), 100) != [0, 100, 0, 0, 0, 0]


def test_sampler_input_with_extra_empty_modes(rng):
    u = haar_unitary(3, rng)
    x = sampler(u)
    cz.set_seed(8)
    counts = x.sampling(cz.FockState([1, 0, 1, 0, 0]), 20_000)  # the photons all lie in the unitary's modes
    assert len(counts) == 6 and sum(counts) == 20_000
    assert total_variation(counts, exact_probabilities(u, (1, 0, 1))) < 0.03


def test_sampler_refuses_a_matrix_with_more_rows_than_columns(rng):
    x = sampler(isometry_5x3(rng))  # taken: its columns are orthonormal
    with pytest.raises(RuntimeError, match="Matrix/input state sizes mismatch"):
        x.sampling(cz.FockState([1, 1, 0]), 100)
    assert x.sampling(cz.FockState([0, 0, 0]), 100) == [100]  # the vacuum reads no matrix


@pytest.mark.parametrize(("unitary", "counts", "error", "message"), [
    pytest.param(None, (1, 0), RuntimeError, "set a unitary", id="no-unitary"),
    pytest.param(np.eye(3), (1, 0), IndexError, "invalid mode", id="fewer-modes"),
    pytest.param(np.eye(3), (0, 0, 0, 1), RuntimeError, "Matrix/input state sizes mismatch", id="photon-beyond"),
    pytest.param(np.eye(2), (31, 0), ValueError, "at most 30 photons", id="too-many-photons"),
])
def test_sampler_errors(unitary, counts, error, message):
    x = cz.SLAPSampler()
    if unitary is not None:
        x.set_unitary(unitary)
    with pytest.raises(error, match=message):
        x.sampling(cz.FockState(list(counts)), 10)


def test_sampler_refuses_what_memory_cannot_hold():
    # 30 photons in 2 modes need 24 GiB of tables, each allocation small enough to be granted: under an 8 GiB
    # address-space limit the call refuses at once rather than be killed while filling them.
    message = memory_error_under_limit("""
        import numpy as np, corvalith as cz
        x = cz.SLAPSampler(); x.set_unitary(np.eye(2))
        x.sampling(cz.FockState([30, 0]), 10)
    """, 8 << 30)
    assert message.startswith("SLAPSampler: 30 photons in 2 modes need"), message
    assert message.endswith("which memory cannot hold"), message


def test_sampler_refuses_a_matrix_that_is_not_unitary():
    x = sampler(np.eye(2))
    with pytest.raises(RuntimeError, match="Matrix is not unitary"):
        x.set_unitary(np.ones((2, 2)))
    assert x.sampling(cz.FockState([1, 1]), 10) == [0, 10, 0]
    assert cz.SLAPSampler.__doc__ is None
