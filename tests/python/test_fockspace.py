import gc
import itertools
import math
import weakref

import numpy as np
import pytest

import corvalith as cz


def natural_order(m, n):
    """Every state of m modes and n photons: photon codes (ascending mode of each photon) in ascending order."""
    return [cz.FockState([code.count(k) for k in range(m)]) for code in itertools.combinations_with_replacement(range(m), n)]


def counts(fs):
    return [fs[k] for k in range(fs.m)]


def plus_photon(fs, mode):
    c = counts(fs)
    c[mode] += 1
    return cz.FockState(c)


def permanent(a):
    n = len(a)
    return sum(math.prod(a[i][s[i]] for i in range(n)) for s in itertools.permutations(range(n)))


def test_npos_is_largest_unsigned_64_bit_value():
    assert cz.npos == 2**64 - 1


# ---- FSArray ----

@pytest.mark.parametrize(("m", "n"), [
    pytest.param(3, 2, id="m3n2"),
    pytest.param(1, 4, id="one-mode"),
    pytest.param(4, 0, id="vacuum"),
    pytest.param(4, 5, id="m4n5"),
    pytest.param(2, 9, id="long-codes"),
])
def test_array_enumerates_natural_order(m, n):
    expected = natural_order(m, n)
    array = cz.FSArray(m, n)
    assert array.count() == math.comb(m + n - 1, n) == len(expected)
    assert list(array) == expected  # walked without a buffer
    array.generate()
    assert list(array) == expected  # read from the buffer
    assert [array[i] for i in range(array.count())] == expected
    assert [array.find(fs) for fs in expected] == list(range(len(expected)))
    assert array.size() == len(expected) * n
    assert (array.m, array.n) == (m, n)


def test_array_example_m3_n2():
    array = cz.FSArray(3, 2)
    assert [str(fs) for fs in array] == ["|2,0,0>", "|1,1,0>", "|1,0,1>", "|0,2,0>", "|0,1,1>", "|0,0,2>"]
    assert array.find(cz.FockState([0, 1, 1])) == 4
    assert array.find(cz.FockState([0, 1, 0])) == cz.npos  # other photon count
    assert (array.count(), array.size()) == (6, 12)


def test_vacuum_array_finds_only_the_vacuum():
    array = cz.FSArray(3, 0)
    assert array.find(cz.FockState([0, 0, 0])) == 0
    assert array.find(cz.FockState([0, 1, 0])) == cz.npos
    assert list(array) == [cz.FockState([0, 0, 0])]


@pytest.mark.parametrize(("call", "error", "message"), [
    pytest.param(lambda a: a[6], IndexError, "index too large", id="index-past-end"),
    pytest.param(lambda a: a[-1], TypeError, "incompatible function arguments", id="negative-index"),
    pytest.param(lambda a: a.find(cz.FockState([1, 1])), ValueError, "incorrect fock state", id="find-other-m"),
    pytest.param(lambda a: a.find([1, 1, 0]), TypeError, "incompatible function arguments", id="find-list"),
])
def test_array_rejects(call, error, message):
    with pytest.raises(error, match=message):
        call(cz.FSArray(3, 2))


@pytest.mark.parametrize(("m", "n", "message"), [
    pytest.param(0, 2, r"Invalid FsArray parameters \(m=0 n=2\)", id="photons-without-modes"),
    pytest.param(-1, 2, r"Invalid FsArray parameters \(m=-1 n=2\)", id="negative-m"),
    pytest.param(3, -1, r"Invalid FsArray parameters \(m=3 n=-1\)", id="negative-n"),
    # Elements are states: at most 256 modes and 256 photons.
    pytest.param(257, 1, r"Invalid FsArray parameters \(m=257 n=1\)", id="too-many-modes"),
    pytest.param(2, 257, r"Invalid FsArray parameters \(m=2 n=257\)", id="too-many-photons"),
    pytest.param(1, 8192, r"Invalid FsArray parameters \(m=1 n=8192\)", id="more-than-a-code-holds"),
])
def test_array_rejects_sizes_without_states(m, n, message):
    with pytest.raises(ValueError, match=message):
        cz.FSArray(m, n)


def test_array_of_no_mode_and_no_photon_holds_one_state():
    assert cz.FSArray(0, 0).count() == 1


def test_array_overflow_guards_the_intermediate_product():
    assert cz.FSArray(20, 56).count() == math.comb(75, 56)
    with pytest.raises(RuntimeError, match=r"FsArray overflow with m=20 n=57"):
        cz.FSArray(20, 57)


@pytest.mark.parametrize(("m", "count"), [
    pytest.param(1, 1, id="one-mode"),
    pytest.param(2, 257, id="two-modes"),
])
def test_array_of_few_modes_counts_the_largest_photon_number(m, count):
    array = cz.FSArray(m, 256)
    assert array.count() == count
    assert list(array[count - 1]) == [0] * (m - 1) + [256]


def test_array_at_the_state_limits_builds_its_states():
    array = cz.FSArray(256, 1)
    assert array.count() == 256 and list(array[255]) == [0] * 255 + [1]


def test_long_states_outlive_their_array():
    array = cz.FSArray(2, 12)
    array.generate()
    taken = array[5]
    iterated = list(array)
    del array
    gc.collect()
    cz.FSArray(2, 12).generate()  # a new buffer may reuse the freed memory
    assert counts(taken) == [7, 5]
    assert iterated == natural_order(2, 12)


def test_iterator_keeps_its_array_alive():
    array = cz.FSArray(3, 2, cz.FSMask(3, 2, ["*0*"]))
    alive = weakref.ref(array)
    it = iter(array)
    del array
    gc.collect()
    assert alive() is not None
    assert type(it).__name__ == "iterator"
    assert iter(it) is it
    assert [str(fs) for fs in it] == ["|2,0,0>", "|1,0,1>", "|0,0,2>"]
    with pytest.raises(StopIteration):
        next(it)


def test_norm_coefs_scales_by_root_of_factorial_products(rng):
    array = cz.FSArray(3, 4)
    values = rng.normal(size=array.count()) + 1j * rng.normal(size=array.count())
    scaled = values.copy()
    array.norm_coefs(scaled)
    factors = [math.sqrt(math.prod(math.factorial(c) for c in counts(fs))) for fs in array]
    np.testing.assert_allclose(scaled, values * factors, rtol=1e-15)


def test_norm_coefs_example():
    values = np.ones(4, dtype=complex)
    cz.FSArray(2, 3).norm_coefs(values)
    np.testing.assert_allclose(values, np.sqrt([6, 2, 2, 6]))


def test_norm_coefs_uses_memory_order_of_a_longer_array():
    values = np.ones((3, 2), dtype=complex)
    cz.FSArray(2, 3).norm_coefs(values)
    np.testing.assert_allclose(values.ravel(), np.sqrt([6, 2, 2, 6, 1, 1]))


def _read_only():
    a = np.ones(4, dtype=complex)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(("values", "error", "message"), [
    pytest.param(np.ones(3, dtype=complex), ValueError, "has 4 states but only 3 values", id="too-short"),
    pytest.param(np.ones(4), TypeError, "incompatible function arguments", id="float64"),
    pytest.param(np.ones(8, dtype=complex)[::2], TypeError, "incompatible function arguments", id="strided"),
    pytest.param([1j, 1j, 1j, 1j], TypeError, "incompatible function arguments", id="list"),
    pytest.param(_read_only(), TypeError, "writeable", id="read-only"),
])
def test_norm_coefs_rejects(values, error, message):
    before = np.array(values, copy=True)
    with pytest.raises(error, match=message):
        cz.FSArray(2, 3).norm_coefs(values)
    np.testing.assert_array_equal(values, before)


# ---- FSMask ----

@pytest.mark.parametrize(("m", "n", "conditions", "unbounded", "state", "allow_missing", "expected"), [
    pytest.param(3, 2, ["101"], None, [1, 0, 1], False, True, id="exact-strict"),
    pytest.param(3, 2, ["101"], None, [1, 0, 1], True, True, id="exact-allow-missing"),
    pytest.param(3, 2, ["101"], None, [1, 0, 0], False, False, id="missing-strict"),
    pytest.param(3, 2, ["101"], None, [1, 0, 0], True, True, id="missing-within-budget"),
    pytest.param(3, 2, ["101"], None, [2, 0, 0], True, False, id="too-many"),
    pytest.param(3, 2, ["***"], None, [4, 1, 0], False, True, id="free-strict-any-count"),
    pytest.param(3, 2, ["***"], None, [2, 1, 0], True, False, id="free-over-budget"),
    pytest.param(3, 2, ["10*", "01*"], None, [0, 1, 5], False, True, id="second-condition"),
    pytest.param(3, 2, ["10*", "01*"], None, [1, 1, 0], False, False, id="no-condition"),
    pytest.param(3, 3, ["1 *"], [0], [2, 1, 0], False, True, id="unbounded-strict"),
    pytest.param(3, 3, ["1 *"], [0], [2, 1, 0], True, True, id="unbounded-allow-missing"),
    pytest.param(3, 3, ["1 *"], None, [2, 1, 0], False, False, id="bounded-strict"),
    pytest.param(3, 3, ["1 *"], None, [2, 1, 0], True, False, id="bounded-allow-missing"),
    pytest.param(3, 3, ["1 *"], [5, -1], [2, 1, 0], False, False, id="unbounded-out-of-range-ignored"),
    pytest.param(2, 10, [":*"], None, [10, 0], False, True, id="colon-is-ten"),
    pytest.param(2, 31, ["O*"], None, [31, 0], False, True, id="O-is-31"),
    pytest.param(2, 31, ["O*"], None, [30, 0], False, False, id="O-is-not-30"),
    pytest.param(2, 3, ["Pa"], None, [2, 1], False, True, id="P-and-letters-free"),
    pytest.param(2, 3, ["\u00e9"], None, [2, 1], False, True, id="non-ascii-bytes-free"),
])
def test_mask_match(m, n, conditions, unbounded, state, allow_missing, expected):
    mask = cz.FSMask(m, n, conditions) if unbounded is None else cz.FSMask(m, n, conditions, unbounded)
    assert mask.match(cz.FockState(state), allow_missing) is expected


def test_mask_match_defaults_to_allow_missing():
    mask = cz.FSMask(3, 2, ["101"])
    assert mask.match(cz.FockState([1, 0, 0]))
    assert not mask.match(cz.FockState([1, 0, 0]), allow_missing=False)


@pytest.mark.parametrize(("make", "error", "message"), [
    pytest.param(lambda: cz.FSMask(3, 2, []), ValueError, "FsMask: empty condition list", id="empty"),
    pytest.param(lambda: cz.FSMask(3, 2, ["10"]), ValueError, "Inconsistent condition length", id="short"),
    pytest.param(lambda: cz.FSMask(3, 2, ["101"]).match(cz.FockState([1, 0, 0, 1])), RuntimeError,
                 r"FsMask::match\(\): incoherent sizes: FsMask m = 3 / FockState m = 4", id="other-m"),
    pytest.param(lambda: cz.FSArray(4, 2, cz.FSMask(3, 2, ["101"])), RuntimeError,
                 r"incoherent sizes: FsMask m = 3 / FockState m = 4", id="array-of-other-m"),
])
def test_mask_rejects(make, error, message):
    with pytest.raises(error, match=message):
        make()


@pytest.mark.parametrize(("m", "n", "conditions", "unbounded"), [
    pytest.param(3, 3, ["1**"], None, id="example"),
    pytest.param(4, 4, ["2***", "*1*0"], None, id="two-conditions"),
    pytest.param(4, 5, ["1  1"], [0, 3], id="unbounded"),
    pytest.param(4, 3, ["00**"], None, id="first-modes-empty"),
])
def test_masked_array_keeps_matching_states_in_order(m, n, conditions, unbounded):
    mask = cz.FSMask(m, n, conditions) if unbounded is None else cz.FSMask(m, n, conditions, unbounded)
    kept = [fs for fs in natural_order(m, n) if mask.match(fs)]
    array = cz.FSArray(m, n, mask)
    assert array.count() == len(kept)
    assert list(array) == kept
    assert [array.find(fs) for fs in kept] == list(range(len(kept)))
    assert all(array.find(fs) == cz.npos for fs in natural_order(m, n) if fs not in kept)


def test_masked_array_example():
    array = cz.FSArray(3, 3, cz.FSMask(3, 3, ["1**"]))
    assert [str(fs) for fs in array] == ["|1,2,0>", "|1,1,1>", "|1,0,2>"]


def test_mask_for_more_photons_keeps_states_that_can_still_grow():
    array = cz.FSArray(3, 1, cz.FSMask(3, 2, ["11*"]))
    assert [str(fs) for fs in array] == ["|1,0,0>", "|0,1,0>"]


@pytest.mark.parametrize(("n", "mask", "probe"), [
    pytest.param(2, cz.FSMask(3, 2, ["3**"]), [2, 0, 0], id="two-photons"),
    pytest.param(0, cz.FSMask(3, 1, ["11*"]), [0, 0, 0], id="vacuum"),
])
def test_mask_accepting_nothing_gives_an_empty_array(n, mask, probe):
    array = cz.FSArray(3, n, mask)
    assert array.count() == 0
    assert list(array) == []
    assert array.find(cz.FockState(probe)) == cz.npos
    with pytest.raises(IndexError, match="index too large"):
        array[0]


# ---- FSMap ----

def test_map_example():
    fsmap = cz.FSMap(cz.FSArray(2, 2), cz.FSArray(2, 1))
    assert [[fsmap.get(p, k) for k in range(2)] for p in range(2)] == [[0, 1], [1, 2]]
    assert (fsmap.m, fsmap.n, fsmap.count(), fsmap.size()) == (2, 1, 2, 4)


@pytest.mark.parametrize(("idx", "mk", "message"), [
    pytest.param(2, 0, "idx too large", id="idx"),
    pytest.param(0, 2, "mode id too large", id="mode"),
    pytest.param(0, -1, "mode id too large", id="negative-mode"),
])
def test_map_get_rejects(idx, mk, message):
    with pytest.raises(IndexError, match=message):
        cz.FSMap(cz.FSArray(2, 2), cz.FSArray(2, 1)).get(idx, mk)


@pytest.mark.parametrize(("m", "n", "current_mask", "parent_mask"), [
    pytest.param(3, 3, None, None, id="m3n3"),
    pytest.param(4, 1, None, None, id="from-vacuum"),
    pytest.param(2, 10, None, None, id="long-codes"),
    pytest.param(4, 3, ["1***", "*2**"], ["1***", "*2**"], id="masked"),
    pytest.param(5, 4, ["**0**", "2****"], None, id="masked-current"),
    pytest.param(5, 4, None, ["*1***", "***2*"], id="masked-parent"),
])
def test_map_links_each_parent_to_its_children(m, n, current_mask, parent_mask):
    current = cz.FSArray(m, n, cz.FSMask(m, n, current_mask) if current_mask else None)
    parent = cz.FSArray(m, n - 1, cz.FSMask(m, n, parent_mask) if parent_mask else None)
    fsmap = cz.FSMap(current, parent, True)
    for p, fs in enumerate(parent):
        assert [fsmap.get(p, k) for k in range(m)] == [current.find(plus_photon(fs, k)) for k in range(m)]


def test_map_of_masked_current_array_leaves_dropped_children_empty():
    current = cz.FSArray(2, 2, cz.FSMask(2, 2, ["2*", "*2"]))
    fsmap = cz.FSMap(current, cz.FSArray(2, 1))
    assert [[fsmap.get(p, k) for k in range(2)] for p in range(2)] == [[0, cz.npos], [cz.npos, 1]]


@pytest.mark.parametrize(("n", "width"), [
    pytest.param(253, 1, id="count-254"),
    pytest.param(254, 2, id="count-255"),
])
def test_map_entry_width_follows_current_count(n, width):
    fsmap = cz.FSMap(cz.FSArray(2, n), cz.FSArray(2, n - 1))
    assert fsmap.size() == 2 * fsmap.count() * width
    assert fsmap.get(n - 1, 1) == n


@pytest.mark.parametrize(("current", "parent", "message"), [
    pytest.param((3, 2), (3, 2), "parent array", id="same-n"),
    pytest.param((3, 2), (4, 1), "parent array", id="other-m"),
    pytest.param((3, 0), (3, 0), "no photon", id="vacuum"),
])
def test_map_rejects_arrays_that_are_not_consecutive_layers(current, parent, message):
    with pytest.raises(ValueError, match=message):
        cz.FSMap(cz.FSArray(*current), cz.FSArray(*parent))


def test_map_keeps_its_arrays_alive():
    current, parent = cz.FSArray(3, 2), cz.FSArray(3, 1)
    arrays = [weakref.ref(current), weakref.ref(parent)]
    fsmap = cz.FSMap(current, parent)
    del current, parent
    gc.collect()
    assert all(array() is not None for array in arrays)
    out = np.zeros(6, dtype=complex)
    fsmap.compute_slos_layer(np.eye(3, dtype=complex), 3, 0, out, np.array([1, 2, 3], dtype=complex))
    assert fsmap.get(2, 2) == 5
    np.testing.assert_array_equal(out, [1, 2, 3, 0, 0, 0])
    del fsmap
    gc.collect()
    assert all(array() is None for array in arrays)


@pytest.mark.parametrize(("col", "expected"), [
    pytest.param(0, [2, 3j, 0], id="col0"),
    pytest.param(1, [0, 2, 3j], id="col1"),
])
def test_slos_layer_identity_example(col, expected):
    fsmap = cz.FSMap(cz.FSArray(2, 2), cz.FSArray(2, 1))
    out = np.full(3, 7.0 + 0j)
    fsmap.compute_slos_layer(np.eye(2, dtype=complex), 2, col, out, np.array([2, 3j]))
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(("m", "inputs"), [
    pytest.param(3, [0, 1, 2], id="distinct-modes"),
    pytest.param(4, [1, 1, 3], id="repeated-mode"),
    pytest.param(3, [2, 2, 2, 0], id="four-photons"),
])
def test_slos_layers_give_permanent_amplitudes(rng, m, inputs):
    """Layer after layer from the vacuum, then normalised by norm_coefs and by sqrt(t!) for the input state t: every
    output amplitude is perm(U[s, t]) / sqrt(s! t!)."""
    u = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    amplitudes = np.ones(1, dtype=complex)
    for n, col in enumerate(inputs, start=1):
        fsmap = cz.FSMap(cz.FSArray(m, n), cz.FSArray(m, n - 1))
        out = np.empty(cz.FSArray(m, n).count(), dtype=complex)
        fsmap.compute_slos_layer(u, m, col, out, amplitudes)
        amplitudes = out
    final = cz.FSArray(m, len(inputs))
    final.norm_coefs(amplitudes)
    t_fact = math.prod(math.factorial(inputs.count(k)) for k in range(m))
    for fs, amplitude in zip(final, amplitudes):
        rows = [k for k in range(m) for _ in range(fs[k])]
        expected = permanent([[u[r][c] for c in inputs] for r in rows]) / math.sqrt(fs.prodnfact() * t_fact)
        assert amplitude / math.sqrt(t_fact) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize(("m", "n", "conditions"), [
    pytest.param(3, 2, None, id="m3n2"),
    pytest.param(4, 3, None, id="m4n3"),
    pytest.param(4, 3, ["*0**", "2***"], id="masked-current"),
])
def test_slos_layer_matches_dense_transition_matrix(rng, m, n, conditions):
    """out = M @ in, with M[c, p] the sum of U[j, col] over the modes j that take parent p to state c."""
    mask = cz.FSMask(m, n, conditions) if conditions else None
    states = [fs for fs in natural_order(m, n) if mask is None or mask.match(fs)]
    parents = natural_order(m, n - 1)
    u = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    values = rng.normal(size=len(parents)) + 1j * rng.normal(size=len(parents))
    col = m - 1
    dense = np.zeros((len(states), len(parents)), dtype=complex)
    for p, fs in enumerate(parents):
        for j in range(m):
            child = plus_photon(fs, j)
            if child in states:
                dense[states.index(child), p] += u[j, col]
    out = np.empty(len(states), dtype=complex)
    cz.FSMap(cz.FSArray(m, n, mask), cz.FSArray(m, n - 1)).compute_slos_layer(u, m, col, out, values)
    np.testing.assert_allclose(out, dense @ values, rtol=1e-13, atol=1e-13)


def test_slos_layer_reads_only_the_parents_that_in_holds(rng):
    u = rng.normal(size=(3, 3)) + 1j * rng.normal(size=(3, 3))
    values = rng.normal(size=3) + 1j * rng.normal(size=3)
    fsmap = cz.FSMap(cz.FSArray(3, 2), cz.FSArray(3, 1))
    full, short = np.empty(6, dtype=complex), np.empty(6, dtype=complex)
    fsmap.compute_slos_layer(u, 3, 1, full, np.array([values[0], values[1], 0]))
    fsmap.compute_slos_layer(u, 3, 1, short, values[:2].copy())
    np.testing.assert_array_equal(short, full)


def _readonly_out():
    out = np.zeros(6, dtype=complex)
    out.flags.writeable = False
    return out


def _shared():
    buffer = np.zeros(9, dtype=complex)
    return buffer[:6], buffer[3:6]


@pytest.mark.parametrize(("u", "modes", "col", "out_in", "error", "message"), [
    pytest.param(np.eye(3), 3, 0, (np.zeros(5, dtype=complex), np.ones(3)), ValueError,
                 "out has 5 values, fewer than the 6 states", id="out-too-short"),
    pytest.param(np.eye(3), 3, 0, (np.zeros(6, dtype=complex), np.ones(4)), ValueError,
                 "in has 4 values, more than the 3 parent states", id="in-too-long"),
    pytest.param(np.eye(2), 3, 0, (np.zeros(6, dtype=complex), np.ones(3)), ValueError,
                 "U must have at least 3 rows of 3 columns", id="U-too-small"),
    pytest.param(np.ones(9), 3, 0, (np.zeros(6, dtype=complex), np.ones(3)), ValueError,
                 "U must have at least 3 rows of 3 columns", id="U-one-dimensional"),
    pytest.param(np.eye(4), 4, 0, (np.zeros(6, dtype=complex), np.ones(3)), ValueError,
                 "modes=4 must be in 1..3", id="modes-above-m"),
    pytest.param(np.eye(3), 3, 3, (np.zeros(6, dtype=complex), np.ones(3)), ValueError,
                 "col=3 must be below modes=3", id="col-too-large"),
    pytest.param(np.eye(3), 3, -1, (np.zeros(6, dtype=complex), np.ones(3)), TypeError,
                 "incompatible function arguments", id="negative-col"),
    pytest.param(np.eye(3), 3, 0, (np.zeros(6), np.ones(3)), TypeError,
                 "incompatible function arguments", id="out-float64"),
    pytest.param(np.eye(3), 3, 0, (np.zeros(12, dtype=complex)[::2], np.ones(3)), TypeError,
                 "incompatible function arguments", id="out-strided"),
    pytest.param(np.eye(3), 3, 0, (_readonly_out(), np.ones(3)), TypeError, "writeable", id="out-read-only"),
    pytest.param(np.eye(3), 3, 0, _shared(), ValueError, "in and out must not overlap", id="in-inside-out"),
    pytest.param(np.eye(3), 3, 0, (np.zeros((6, 0), dtype=complex), np.ones(3)), ValueError,
                 r"out holds 0 values, fewer than its first dimension 6", id="out-without-values"),
    pytest.param(np.eye(3), 3, 0, (np.zeros(6, dtype=complex), np.ones((3, 0), dtype=complex)), ValueError,
                 r"in holds 0 values, fewer than its first dimension 3", id="in-without-values"),
])
def test_slos_layer_rejects_before_writing(u, modes, col, out_in, error, message):
    out, values = out_in
    before = np.array(out, copy=True)
    fsmap = cz.FSMap(cz.FSArray(3, 2), cz.FSArray(3, 1))
    with pytest.raises(error, match=message):
        fsmap.compute_slos_layer(u, modes, col, out, values)
    np.testing.assert_array_equal(out, before)
