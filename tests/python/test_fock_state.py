import copy
import gc
import itertools
import math
import re

import pytest
from child_process import memory_error_under_limit

import corvalith as cz

F = cz.FockState
MASK = (1 << 64) - 1


# --- an independent rendering of the state hash, straight from its definition -------------------------------


def _mix(x):
    x ^= x >> 32
    x = (x * 0xE9846AF9B1A615D) & MASK
    x ^= x >> 32
    x = (x * 0xE9846AF9B1A615D) & MASK
    return x ^ (x >> 28)


def _combine(seed, value):
    return _mix((seed + 0x9E3779B9 + value) & MASK)


def _mulx(a, b):
    r = a * b
    return (r & MASK) ^ (r >> 64)


def _range_hash(data, seed=0):
    q, k = 0x9E3779B97F4A7C15, 0xDF442D22CE4859B9
    w = _mulx((seed + q) & MASK, k)
    h = w ^ len(data)
    while len(data) >= 8:
        w = (w + q) & MASK
        h ^= _mulx((int.from_bytes(data[:8], "little") + w) & MASK, k)
        data = data[8:]
    r = len(data)
    if r >= 4:
        v = (int.from_bytes(data[r - 4 : r], "little") << (8 * (r - 4))) | int.from_bytes(data[:4], "little")
    elif r >= 1:
        x1, x2 = (r - 1) & 2, r >> 1
        v = (data[x1] << (8 * x1)) | (data[x2] << (8 * x2)) | data[0]
    else:
        v = 0
    w = (w + q) & MASK
    h ^= _mulx((v + w) & MASK, k)
    return _mulx((h + w) & MASK, k)


def reference_hash(counts):
    code = bytes(mode for mode, c in enumerate(counts) for _ in range(c))
    s = _combine(0, len(counts) & MASK)
    s = _combine(s, len(code))
    return _combine(s, _range_hash(code))


# --- construction -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "counts"),
    [
        pytest.param((), [], id="empty"),
        pytest.param((0,), [], id="vacuum-0"),
        pytest.param((3,), [0, 0, 0], id="vacuum-3"),
        pytest.param((256,), [0] * 256, id="vacuum-256"),
        pytest.param((True,), [0], id="bool-as-int"),
        pytest.param(([1, 0, 2],), [1, 0, 2], id="list"),
        pytest.param(((1, 0, 2),), [1, 0, 2], id="tuple"),
        pytest.param((range(3),), [0, 1, 2], id="range"),
        pytest.param(([256],), [256], id="256-in-one-mode"),
        pytest.param((F([4, 0, 5]),), [4, 0, 5], id="copy"),
    ],
)
def test_constructors(args, counts):
    s = F(*args)
    assert (s.m, s.n, list(s)) == (len(counts), sum(counts), counts)


def test_keyword_constructors_and_copy_independence():
    assert F(code=[0, 1, 2]) == F([0, 1, 2])
    original = F([1, 2])
    copied = F(fs=original)
    assert copied == original and copied is not original
    original *= F([3])
    assert copied == F([1, 2])


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        pytest.param((257,), RuntimeError, "Fock state size is capped from 0 to 256 modes", id="257-modes"),
        pytest.param((-1,), RuntimeError, "Fock state size is capped from 0 to 256 modes", id="negative-modes"),
        pytest.param(([0] * 257,), RuntimeError, "Fock state size is capped from 0 to 256 modes", id="257-counts"),
        pytest.param(([257],), RuntimeError, "invalid photon count '257' for mode 0", id="count-257"),
        pytest.param(([1, -1],), RuntimeError, "invalid photon count '-1' for mode 1", id="count-negative"),
        pytest.param(([1, 257, -1],), RuntimeError, "invalid photon count '257' for mode 1", id="first-bad-count"),
        pytest.param(([200, 57],), RuntimeError, "Fock state number of photons is capped to 256", id="total-257"),
        pytest.param((2.0,), TypeError, "incompatible constructor arguments", id="float"),
        pytest.param(([1.0],), TypeError, "incompatible constructor arguments", id="float-element"),
        pytest.param((2**31,), TypeError, "incompatible constructor arguments", id="int-beyond-32-bits"),
        pytest.param((None,), TypeError, "incompatible constructor arguments", id="none"),
        pytest.param((cz.NoisyFockState("|{1},0>"),), TypeError, "incompatible constructor arguments", id="noisy"),
        pytest.param((cz.AnnotatedFockState("|{a:1}>"),), TypeError, "incompatible constructor arguments",
                     id="annotated"),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error, match=re.escape(message)):
        F(*args)


def test_no_instance_dict_and_no_iterator_constructor():
    with pytest.raises(AttributeError):
        F([1]).x = 1
    with pytest.raises(TypeError):
        cz.ModeIterator()


# --- comparison, hash, text ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("counts", "expected"),
    [
        pytest.param([], 15365745269897832416, id="empty"),
        pytest.param([0, 0, 0], 13151389000857920186, id="vacuum-3"),
        pytest.param([1, 0, 2], 14798153000890696161, id="1-0-2"),
    ],
)
def test_hash_check_values(counts, expected):
    assert F(counts).__hash__() == expected


@pytest.mark.parametrize("n", [0, 1, 3, 4, 7, 8, 9, 12, 16, 17, 40])
def test_hash_matches_its_definition_for_every_code_length(n):
    for counts in ([n], [0, n], [n // 2, 0, n - n // 2], [1] * n, [0] * 5 + [n]):
        assert F(counts).__hash__() == reference_hash(counts), counts


class HashedAs:
    """A plain object whose __hash__ returns a given value: what hash() must make of FockState.__hash__."""

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return self.value


@pytest.mark.parametrize("counts", [[0, 0, 1], [1, 0, 2], [5, 4]], ids=["below-2**63", "above-2**63", "heap"])
def test_builtin_hash_follows_the_hash_method(counts):
    s = F(counts)
    assert hash(s) == hash(HashedAs(s.__hash__()))

    class Derived(F):
        pass

    assert hash(Derived(counts)) == hash(s) and Derived(counts) == s and not Derived(counts) != s


def test_equal_states_hash_alike_and_serve_as_keys():
    table = {F([1, 0]): "a", F([5, 4]): "b"}  # 9 photons: a heap code
    assert table[F([1, 0])] == "a" and table[F(code=[5, 4])] == "b"
    assert len({F([1, 0]), F([1, 0, 0]), F([0, 1]), F([1, 0])}) == 3


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        pytest.param(F([1, 0]), F([1, 0]), True, id="same"),
        pytest.param(F([1, 0]), F([1, 0, 0]), False, id="different-m"),
        pytest.param(F([9, 1]), F([9, 1]), True, id="heap-codes"),
        pytest.param(F([9, 1]), F([10, 0]), False, id="heap-codes-differ"),
        pytest.param(F([1, 0]), "|1,0>", False, id="string"),
        pytest.param(F([1, 0]), None, False, id="none"),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal


def test_no_ordering_operators():
    with pytest.raises(TypeError):
        F([1]) < F([0])  # noqa: B015


@pytest.mark.parametrize(
    ("counts", "text"),
    [
        pytest.param([], "|>", id="empty"),
        pytest.param([0, 0, 0], "|0,0,0>", id="vacuum"),
        pytest.param([1, 0, 2], "|1,0,2>", id="small"),
        pytest.param([12, 0, 244], "|12,0,244>", id="multi-digit"),
    ],
)
def test_text(counts, text):
    assert str(F(counts)) == repr(F(counts)) == text


def test_copies_are_equal_and_distinct():
    s = F([3, 7])
    for c in (copy.copy(s), copy.deepcopy(s), s.__deepcopy__({}), s.clear_annotations()):
        assert c == s and c is not s
    with pytest.raises(TypeError):
        s.__deepcopy__([])


def test_annotation_members_of_a_plain_state():
    for s in (F(), F(3), F([1, 2])):
        assert not s.has_annotations and not s.has_polarization
        assert s.get_mode_annotations(1000) is None and s.get_photon_annotation(-5) is None
    with pytest.raises(TypeError):
        F([1]).get_mode_annotations(2**31)


# --- indexing, iteration ------------------------------------------------------------------------------------


def test_indexing_and_iteration():
    s = F([1, 0, 3])
    assert (len(s), s[2], s[1], list(s)) == (3, 3, 0, [1, 0, 3])
    big = F([4, 0, 7])
    assert [big[k] for k in range(3)] == list(big) == [4, 0, 7]
    assert list(F()) == []
    for mk in (3, -1):
        with pytest.raises(IndexError, match="^invalid mode$"):
            s[mk]


def test_iterator_is_exhausted_for_good():
    it = iter(F([2]))
    assert next(it) == 2
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert iter(it) is it


def test_iterator_keeps_its_state_alive():
    it = iter(F([2, 1]))
    gc.collect()
    assert list(it) == [2, 1]


@pytest.mark.parametrize("counts", [[1, 0, 3], [5, 0, 6]], ids=["inline-code", "heap-code"])
def test_iterator_survives_the_state_changing_in_place(counts):
    s = F(counts)
    it = iter(s)
    first = next(it)
    s *= F([2, 2, 2, 2, 2])  # the code moves to new storage
    s *= s
    assert [first, *it] == counts


# --- slicing, patching, removing modes ----------------------------------------------------------------------

S = [1, 0, 3, 2, 0, 5]


@pytest.mark.parametrize(
    "key",
    [
        pytest.param(slice(1, None), id="from-1"),
        pytest.param(slice(None, None, 2), id="even"),
        pytest.param(slice(1, 5, 3), id="step-3"),
        pytest.param(slice(-2, None), id="negative-start"),
        pytest.param(slice(-100, 100), id="wide-bounds"),
        pytest.param(slice(5, 9), id="past-end"),
        pytest.param(slice(4, 2), id="inverted"),
        pytest.param(slice(0, 6, 2**40), id="huge-step"),
    ],
)
def test_slicing_follows_python_list_slicing(key):
    assert F(S)[key] == F(S[key])


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        pytest.param((0, 3, 2), [1, 3], id="step-2"),
        pytest.param((-2, 3, 1), [0, 3], id="negative-start"),
        pytest.param((2, 1, 5), [], id="inverted"),
        pytest.param((0, 3, 1), [1, 0, 3], id="whole"),
    ],
)
def test_slice_method(args, expected):
    assert F([1, 0, 3]).slice(*args) == F(expected)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda s: s[0:2:-1], ValueError, "slice step must be at least 1", id="negative-step"),
        pytest.param(lambda s: s.slice(0, 3, 0), ValueError, "slice step must be at least 1", id="method-zero"),
        pytest.param(lambda s: s[::0], ValueError, "slice step must be at least 1", id="python-zero-step"),
        pytest.param(lambda s: s["a":], TypeError, "slice indices", id="bad-bound"),
    ],
)
def test_slicing_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(F([1, 0, 3]))


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        pytest.param((slice(1, 3), F([4, 5])), [1, 4, 5], id="slice"),
        pytest.param((F([4, 5]), 1, 3), [1, 4, 5], id="ints"),
        pytest.param((F([4]), -3, 1), [4, 0, 3], id="negative-start"),
        pytest.param((F([4, 5]), 1, 10), [1, 4, 5], id="end-clamped"),
        pytest.param((F(), 2, 1), [1, 0, 3], id="inverted-range"),
        pytest.param((F([9, 9, 9]), 0, 3), [9, 9, 9], id="heap-result"),
    ],
)
def test_set_slice(args, expected):
    assert F([1, 0, 3]).set_slice(*args) == F(expected)


def test_set_slice_to_vacuum():
    assert F([0, 2, 0]).set_slice(F([0]), 1, 2) == F(3)


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        pytest.param((F([4]), 1, 3), ValueError, "invalid FockState to replace in slice", id="wrong-width"),
        pytest.param((slice(1, 3), F([4])), ValueError, "invalid FockState to replace in slice", id="slice-width"),
        pytest.param((slice(0, 3, 2), F([4, 5])), RuntimeError, "set_slice does not support step!=1", id="step-2"),
        pytest.param((slice(None, None, -1), F(3)), RuntimeError, "set_slice does not support step!=1", id="rev"),
        pytest.param(([4], 1, 2), TypeError, "incompatible function arguments", id="list-as-state"),
    ],
)
def test_set_slice_errors(args, error, message):
    s = F([1, 0, 3])
    with pytest.raises(error, match=message):
        s.set_slice(*args)
    assert s == F([1, 0, 3])


@pytest.mark.parametrize(
    ("modes", "expected"),
    [
        pytest.param([], [1, 0, 3], id="none"),
        pytest.param([1], [1, 3], id="one"),
        pytest.param([2, 0], [0], id="unordered"),
        pytest.param([0, 2, 0], [0], id="duplicates"),
        pytest.param((0, 1, 2), [], id="all-as-tuple"),
    ],
)
def test_remove_modes(modes, expected):
    assert F([1, 0, 3]).remove_modes(modes) == F(expected)
    assert F([1, 0, 3]).remove_modes(modes=modes) == F(expected)


@pytest.mark.parametrize(
    ("state", "modes", "error", "message"),
    [
        pytest.param(F([1, 0, 3]), [3], RuntimeError, "Mode index to remove out of bound", id="out-of-bound"),
        pytest.param(F([1, 0, 3]), [-1], TypeError, "incompatible function arguments", id="negative"),
        pytest.param(F([1, 0, 3]), [256], TypeError, "incompatible function arguments", id="above-byte"),
        pytest.param(F([256]) * F([44, 0]), [2], RuntimeError, "number of photons is capped to 256", id="300-photons"),
        pytest.param(F(200) * F(100), [0], RuntimeError, "size is capped from 0 to 256 modes", id="299-modes-left"),
    ],
)
def test_remove_modes_errors(state, modes, error, message):
    with pytest.raises(error, match=message):
        state.remove_modes(modes)


# --- products, powers, merging ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        pytest.param([1, 0], [0, 1], [1, 0, 0, 1], id="small"),
        pytest.param([1, 2], [], [1, 2], id="times-empty"),
        pytest.param([], [1], [1], id="empty-times"),
        pytest.param([5, 0], [0, 6], [5, 0, 0, 6], id="heap-code"),
    ],
)
def test_tensor_product(left, right, expected):
    assert F(left) * F(right) == F(expected)


def test_wide_products_keep_photons_in_representable_modes():
    wide = F(200) * F(100)
    assert (wide.m, wide.n) == (300, 0)
    edge = F(200) * F([0] * 55 + [2])  # photons land in mode 255, the last one a code byte holds
    assert (edge.m, edge.n, edge[255]) == (256, 2, 2)
    assert (F([1]) * F(200) * F(99)).m == 300


def test_in_place_product_keeps_identity():
    a = F([1])
    b = a
    a *= F([0, 1])
    assert a is b and b == F([1, 0, 1])
    a *= a
    assert a is b and a == F([1, 0, 1, 1, 0, 1])


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda: F(201) * F([0] * 55 + [1]), OverflowError, "modes 0 to 255", id="product"),
        pytest.param(lambda: F([0] * 128 + [1]) ** 2, OverflowError, "modes 0 to 255", id="power"),
        pytest.param(lambda: F([1, 0]) ** 129, OverflowError, "modes 0 to 255", id="power-many-copies"),
        pytest.param(lambda: (F(200) * F(100)).set_slice(F([1]), 256, 257), OverflowError, "modes 0 to 255",
                     id="set-slice"),
        pytest.param(lambda: F(256) ** (2**23), OverflowError, "mode count exceeds 2147483647", id="power-m"),
        pytest.param(lambda: F(256) ** (2**22) * F(256) ** (2**22), OverflowError, "mode count exceeds", id="prod-m"),
        pytest.param(lambda: F([256]) ** 32, ValueError, "a state holds at most 8191 photons", id="power-8192"),
        pytest.param(lambda: F([256]) ** 31 * F([256]), ValueError, "a state holds at most 8191 photons", id="product-8192"),
        pytest.param(lambda: F([256]) ** 33, ValueError, "^a state holds at most 8191 photons, not 8448$", id="power-8448"),
    ],
)
def test_products_refuse_what_the_code_cannot_hold(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_failed_in_place_product_leaves_the_state_unchanged():
    a = F(201)
    with pytest.raises(OverflowError):
        a *= F([0] * 55 + [1])
    assert a == F(201)


@pytest.mark.parametrize(
    ("counts", "k", "expected"),
    [
        pytest.param([1, 2, 3], 0, [], id="zero"),
        pytest.param([1, 2, 3], 1, [1, 2, 3], id="one"),
        pytest.param([1, 0], 3, [1, 0, 1, 0, 1, 0], id="three"),
        pytest.param([0, 0], 5, [0] * 10, id="vacuum"),
    ],
)
def test_power(counts, k, expected):
    s = F(counts)
    result = s**k
    assert result == F(expected) and result is not s


def test_power_limits():
    big = F([32] * 8)  # 8 modes, 256 photons
    p = big**31
    assert (p.m, p.n, p[247]) == (248, 7936, 32)
    for bad in (-1, 2.0):
        with pytest.raises(TypeError):
            big**bad
    with pytest.raises(TypeError):
        pow(big, 2, 3)


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        pytest.param([1, 0, 1], [0, 2, 1], [1, 2, 2], id="small"),
        pytest.param([5, 0], [0, 6], [5, 6], id="heap"),
        pytest.param([0, 0], [0, 0], [0, 0], id="vacua"),
    ],
)
def test_merge(left, right, expected):
    assert F(left).merge(F(right)) == F(expected)


def test_merge_errors():
    with pytest.raises(RuntimeError, match="Cannot merge fock states of different length"):
        F([1, 0]).merge(F([1, 0, 0]))
    with pytest.raises(ValueError, match="a state holds at most 8191 photons"):
        (F([256]) ** 31).merge(F([0] * 30 + [256]))


# --- threshold, factorials, photon/mode maps ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("counts", "threshold", "expected"),
    [
        pytest.param([3, 1, 0, 5], 2, [2, 1, 0, 2], id="cap-2"),
        pytest.param([3, 0, 2], None, [1, 0, 1], id="no-argument"),
        pytest.param([3, 0, 2], 1, [1, 0, 1], id="cap-1"),
        pytest.param([3, 0, 2], 3, [3, 0, 2], id="at-largest"),
        pytest.param([1, 1], None, [1, 1], id="nothing-to-cap"),
    ],
)
def test_threshold_detection(counts, threshold, expected):
    s = F(counts)
    result = s.threshold_detection() if threshold is None else s.threshold_detection(threshold)
    assert result == F(expected)
    assert result == F([min(c, threshold or 1) for c in counts])


def test_threshold_detection_refuses_zero():
    with pytest.raises(ValueError, match="detections must be positive"):
        F([1]).threshold_detection(0)


@pytest.mark.parametrize(
    "counts", [[], [0, 0], [1, 2, 3], [4, 0, 5, 1], [170], [100, 70]], ids=lambda c: "-".join(map(str, c)) or "empty"
)
def test_prodnfact(counts):
    assert F(counts).prodnfact() == pytest.approx(math.prod(float(math.factorial(c)) for c in counts), rel=1e-12)


def test_prodnfact_overflow():
    with pytest.raises(OverflowError, match=r"overflow error in FockState::prodnfact\(\)"):
        F([171]).prodnfact()


def test_photon_and_mode_maps():
    s = F([1, 0, 2, 0])
    assert [s.photon2mode(i) for i in range(3)] == [0, 2, 2]
    assert [s.mode2photon(k) for k in range(4)] == [0, -1, 1, -1]
    assert s.photon2mode(n=2) == 2 and s.mode2photon(mode=2) == 1
    for bad in (3, -1):
        with pytest.raises(IndexError, match="photon index out of range"):
            s.photon2mode(bad)
    for bad in (4, -1):
        with pytest.raises(IndexError, match="mode index out of range"):
            s.mode2photon(bad)


# --- partitions ---------------------------------------------------------------------------------------------


def brute_partitions(counts, sizes):
    """Every split of the photon indices into groups of the given sizes, as sets of per-mode count tuples."""
    modes = [mode for mode, c in enumerate(counts) for _ in range(c)]

    def split(photons, sizes):
        if not sizes:
            yield ()
            return
        for group in itertools.combinations(photons, sizes[0]):
            rest = [p for p in photons if p not in group]
            for tail in split(rest, sizes[1:]):
                yield (tuple(sum(modes[p] == k for p in group) for k in range(len(counts))), *tail)

    if any(k == 0 for k in sizes):
        return set()
    return set(split(list(range(len(modes))), list(sizes)))


@pytest.mark.parametrize(
    ("counts", "sizes"),
    [
        pytest.param([2, 1], [1, 2], id="example"),
        pytest.param([2, 1], [1], id="leftover"),
        pytest.param([1, 2, 0, 3], [2, 2, 1], id="three-groups"),
        pytest.param([3, 0, 2], [5], id="whole"),
        pytest.param([4], [1, 3], id="one-mode"),
        pytest.param([1, 1, 1, 1], [2, 2], id="distinct-modes"),
        pytest.param([2, 1], [], id="no-sizes"),
        pytest.param([2, 1], [1, 0], id="zero-size"),
        pytest.param([2, 1], [2, 2], id="too-many"),
        pytest.param([5, 4], [3, 4], id="heap-code"),
    ],
)
def test_partition_matches_brute_force(counts, sizes):
    result = F(counts).partition(sizes)
    assert all(isinstance(group, cz.BSSamples) for group in result)
    as_tuples = [tuple(tuple(state) for state in group) for group in result]
    assert len(as_tuples) == len(set(as_tuples))  # each split once
    assert set(as_tuples) == brute_partitions(counts, sizes)
    assert all(state.m == len(counts) for group in result for state in group)


@pytest.mark.parametrize(("counts", "sizes"), [
    pytest.param([6] * 6, [6, 6, 6], id="36-photons"),
    pytest.param([50] * 5, [60, 60, 60, 60], id="250-photons"),
])
def test_partition_memory_cannot_hold_is_refused_before_it_is_built(counts, sizes):
    # Under an 8 GiB address-space limit the split is counted, found too large and refused, never grown into.
    message = memory_error_under_limit(f"""
        import corvalith as cz
        cz.FockState({counts}).partition({sizes})
    """, 8 << 30)
    assert re.fullmatch(r"partition: more than \d+ splits of \d+ bytes each, which memory cannot hold",
                        message), message


def test_partition_of_a_state_wider_than_256_modes():
    wide = F([1] * 200) * F(100)
    assert [list(group) for group in wide.partition([])] == [[]]  # no group is built
    with pytest.raises(RuntimeError, match="Fock state size is capped from 0 to 256 modes"):
        wide.partition([1])


def test_partition_errors():
    with pytest.raises(ValueError):
        F([2, 1]).partition([1, -1])
    with pytest.raises(RuntimeError, match="Fock state number of photons is capped to 256"):
        (F([256]) * F([1])).partition([257])
    with pytest.raises(TypeError):
        F([2, 1]).partition([1.0])
