"""The members the three state kinds share, each tested once over all three kinds, and how the kinds combine."""
import copy
import math
import re

import pytest

import corvalith as cz

F = cz.FockState
N = cz.NoisyFockState
A = cz.AnnotatedFockState
KINDS = [F, N, A]
WIDTH = {F: 0, N: 1, A: 2}
kinds = pytest.mark.parametrize("kind", [pytest.param(k, id=k.__name__) for k in KINDS])


def make(kind, counts):
    """A state of the given kind with these per-mode counts; noisy and annotated photons carry varied labels."""
    if kind is F:
        return F(counts)
    if kind is N:
        return N(F(counts), [i % 3 for i in range(sum(counts))])
    return A(counts, {k: [f"a:{k}"] * c for k, c in enumerate(counts) if c})


def counts_of(state):
    return list(state)


def wider(a, b):
    return a if WIDTH[a] >= WIDTH[b] else b


# --- length, indexing, iteration ----------------------------------------------------------------------------


@kinds
@pytest.mark.parametrize("counts", [pytest.param([], id="empty"), pytest.param([1, 0, 3], id="small"),
                                    pytest.param([3, 4, 0, 5], id="heap-code")])
def test_length_counts_and_iteration(kind, counts):
    s = make(kind, counts)
    assert len(s) == s.m == len(counts) and s.n == sum(counts)
    assert list(s) == [s[k] for k in range(len(counts))] == counts
    it = iter(s)
    assert iter(it) is it and list(it) == counts
    with pytest.raises(StopIteration):
        next(it)
    for bad in (len(counts), -1):
        with pytest.raises(IndexError, match="invalid mode"):
            s[bad]


@kinds
def test_iterator_keeps_its_state_alive_and_survives_in_place_products(kind):
    it = iter(make(kind, [2, 1]))
    assert list(it) == [2, 1]
    s = make(kind, [2, 1])
    it = iter(s)
    s *= make(kind, [1])
    assert list(it) == [2, 1]


# --- slicing, set_slice, remove_modes -----------------------------------------------------------------------

S = [1, 0, 3, 2, 0, 5]


@kinds
@pytest.mark.parametrize("key", [pytest.param(slice(1, None), id="from-1"), pytest.param(slice(None, None, 2), id="even"),
                                 pytest.param(slice(1, 5, 3), id="step-3"), pytest.param(slice(-2, None), id="neg"),
                                 pytest.param(slice(5, 9), id="past-end"), pytest.param(slice(4, 2), id="inverted")])
def test_slicing_follows_list_slicing(kind, key):
    result = make(kind, S)[key]
    assert type(result) is kind and counts_of(result) == S[key]


@kinds
@pytest.mark.parametrize("call", [pytest.param(lambda s: s[::-1], id="reversed"),
                                  pytest.param(lambda s: s[2:0:-1], id="reversed-range"),
                                  pytest.param(lambda s: s[0:2:-1], id="inverted-negative-step"),
                                  pytest.param(lambda s: s[::-2], id="reversed-by-two"),
                                  pytest.param(lambda s: s[2:1:0], id="inverted-zero-step"),
                                  pytest.param(lambda s: s.slice(2, 1, 0), id="method-inverted-step-0"),
                                  pytest.param(lambda s: s.slice(-1, 1, -3), id="method-negative-step")])
def test_a_step_below_one_is_refused_whatever_the_range(kind, call):
    with pytest.raises(ValueError, match="^slice step must be at least 1$"):
        call(make(kind, S))


@kinds
def test_slicing_keeps_labels_with_their_modes(kind):
    s = make(kind, S)
    assert s[2:4] == s.slice(2, 4, 1) == s.remove_modes([0, 1, 4, 5])
    assert str(s[2::3]) == str(s.remove_modes([0, 1, 3, 4]))
    assert str(s[2:4])[1:-1] == ",".join(str(s)[1:-1].split(",")[2:4])


@pytest.mark.parametrize("self_kind", [pytest.param(k, id="self-" + k.__name__) for k in KINDS])
@pytest.mark.parametrize("other_kind", [pytest.param(k, id="other-" + k.__name__) for k in KINDS])
def test_set_slice_promotes_to_the_wider_kind(self_kind, other_kind):
    s, other = make(self_kind, [1, 2, 3]), make(other_kind, [4, 5])
    by_ints = s.set_slice(other, 1, 3)
    by_slice = s.set_slice(slice(1, 3), other)
    expected = wider(self_kind, other_kind)
    assert type(by_ints) is type(by_slice) is expected
    assert by_ints == by_slice and counts_of(by_ints) == [1, 4, 5]
    # The photons of each side keep their labels, converted to the wider kind.
    assert str(by_ints[1:]) == str(promote(other, expected))
    assert str(by_ints[:1]) == str(promote(s[:1], expected))


def promote(state, kind):
    """`state` widened to `kind`, built from its photons and labels through the constructors alone."""
    if type(state) is kind:
        return state
    if kind is N:
        return N(state)
    if type(state) is F:
        return A(list(state))
    tags = {k: [f"_:{t}" for t in state.get_mode_annotations(k)] for k in range(state.m) if state[k]}
    return A(list(state), tags)


@kinds
@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda s: s.set_slice(F([1]), 0, 2), ValueError, "invalid (Noisy)?FockState to replace in slice",
                     id="width"),
        pytest.param(lambda s: s.set_slice(slice(0, 3, 2), F([1, 1])), RuntimeError,
                     "set_slice does not support step!=1", id="step"),
        pytest.param(lambda s: s.remove_modes([3]), RuntimeError, "Mode index to remove out of bound", id="remove"),
        pytest.param(lambda s: s.remove_modes([-1]), TypeError, "incompatible function arguments", id="remove-neg"),
        pytest.param(lambda s: s.slice(0, 3, 0), ValueError, "slice step must be at least 1", id="slice-step"),
        pytest.param(lambda s: s[::0], ValueError, "slice step must be at least 1", id="zero-step"),
        pytest.param(lambda s: s[0:2:-1], ValueError, "slice step must be at least 1", id="negative-step"),
    ],
)
def test_mode_selection_errors(kind, call, error, message):
    s = make(kind, [1, 0, 3])
    with pytest.raises(error, match=message):
        call(s)
    assert s == make(kind, [1, 0, 3])


@kinds
@pytest.mark.parametrize(("modes", "expected"), [pytest.param([], [1, 0, 3, 2], id="none"),
                                                 pytest.param([1], [1, 3, 2], id="one"),
                                                 pytest.param([0, 2, 0], [0, 2], id="set"),
                                                 pytest.param({3}, [1, 0, 3], id="any-iterable")])
def test_remove_modes(kind, modes, expected):
    result = make(kind, [1, 0, 3, 2]).remove_modes(modes)
    assert type(result) is kind and counts_of(result) == expected


# --- text, hash, copies -------------------------------------------------------------------------------------


@kinds
def test_plain_text_and_round_trip(kind):
    s = make(kind, [2, 0, 1])
    plain = s.__str__(False) if kind is not F else str(s)
    assert plain == "|2,0,1>" == str(s.clear_annotations())
    assert kind(str(s)) == kind(cz.ParsedBasicState(str(s))) == s


@kinds
def test_hash_copies_and_dict_keys(kind):
    s = make(kind, [2, 0, 1])
    c, d = copy.copy(s), copy.deepcopy(s)
    assert c == s == d and c is not s and d is not s
    assert c.__hash__() == s.__hash__() == d.__hash__()
    assert {s: 1}[d] == 1
    assert isinstance(s.__hash__(), int) and 0 <= s.__hash__() < 2**64
    assert hash(s) == hash(s.__hash__())  # hash() agrees with __hash__ as Python reduces it
    with pytest.raises(TypeError):
        s.__deepcopy__([])


def test_the_kinds_never_compare_equal():
    states = [make(k, [1, 0]) for k in KINDS]
    for i, a in enumerate(states):
        for j, b in enumerate(states):
            assert (a == b) is (i == j)
    assert N(F([1, 0])).__hash__() != F([1, 0]).__hash__()


# --- products, powers, merges -------------------------------------------------------------------------------


@pytest.mark.parametrize("left_kind", [pytest.param(k, id="left-" + k.__name__) for k in KINDS])
@pytest.mark.parametrize("right_kind", [pytest.param(k, id="right-" + k.__name__) for k in KINDS])
def test_products_promote_to_the_wider_kind(left_kind, right_kind):
    left, right = make(left_kind, [1, 0]), make(right_kind, [0, 2])
    result = left * right
    kind = wider(left_kind, right_kind)
    assert type(result) is kind and counts_of(result) == [1, 0, 0, 2]
    assert str(result) == str(promote(left, kind))[:-1] + "," + str(promote(right, kind))[1:]
    assert left == make(left_kind, [1, 0]) and right == make(right_kind, [0, 2])


@pytest.mark.parametrize("left_kind", [pytest.param(k, id="left-" + k.__name__) for k in KINDS])
@pytest.mark.parametrize("right_kind", [pytest.param(k, id="right-" + k.__name__) for k in KINDS])
def test_merges_promote_to_the_wider_kind(left_kind, right_kind):
    left, right = make(left_kind, [1, 0, 2]), make(right_kind, [0, 1, 1])
    result = left.merge(right)
    kind = wider(left_kind, right_kind)
    assert type(result) is kind and counts_of(result) == [1, 1, 3]
    assert result == promote(left, kind).merge(promote(right, kind))
    with pytest.raises(RuntimeError, match="Cannot merge fock states of different length"):
        left.merge(make(right_kind, [1]))


@pytest.mark.parametrize("left_kind", [pytest.param(k, id="left-" + k.__name__) for k in KINDS])
@pytest.mark.parametrize("right_kind", [pytest.param(k, id="right-" + k.__name__) for k in KINDS])
def test_in_place_products(left_kind, right_kind):
    s = make(left_kind, [1, 0])
    alias = s
    s *= make(right_kind, [0, 2])
    if WIDTH[right_kind] <= WIDTH[left_kind]:
        assert s is alias and counts_of(s) == [1, 0, 0, 2]
    else:  # no in-place overload: Python falls back to the product and rebinds the name
        assert s is not alias and type(s) is right_kind and counts_of(alias) == [1, 0]


@kinds
@pytest.mark.parametrize(("counts", "k", "expected"), [pytest.param([1, 2, 3], 0, [], id="power-0"),
                                                       pytest.param([1, 2, 3], 1, [1, 2, 3], id="power-1"),
                                                       pytest.param([1, 0], 3, [1, 0] * 3, id="power-3")])
def test_power(kind, counts, k, expected):
    s = make(kind, counts)
    result = s ** k
    assert type(result) is kind and counts_of(result) == expected and result is not s
    if k:
        assert str(result) == "|" + ",".join([str(s)[1:-1]] * k) + ">"


@kinds
@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda s: (s ** 31).m, None, None, id="31-copies"),
        pytest.param(lambda s: s ** 32, ValueError, "a state holds at most 8191 photons", id="32-copies"),
        pytest.param(lambda s: s ** -1, TypeError, "incompatible function arguments", id="negative"),
        pytest.param(lambda s: s ** 2.0, TypeError, "incompatible function arguments", id="float"),
    ],
)
def test_power_limits(kind, call, error, message):
    s = make(kind, [32] * 8)  # 256 photons in 8 modes
    if error is None:
        assert call(s) == 248
        return
    with pytest.raises(error, match=message):
        call(s)


# --- photon maps, factorials, thresholds ---------------------------------------------------------------------


@kinds
def test_photon_and_mode_maps(kind):
    s = make(kind, [1, 0, 2])
    assert [s.photon2mode(i) for i in range(3)] == [0, 2, 2]
    assert [s.mode2photon(k) for k in range(3)] == [0, -1, 1]
    with pytest.raises(IndexError, match="photon index out of range"):
        s.photon2mode(3)
    with pytest.raises(IndexError, match="mode index out of range"):
        s.mode2photon(3)


@kinds
@pytest.mark.parametrize("counts", [pytest.param([], id="empty"), pytest.param([1, 2, 3], id="small"),
                                    pytest.param([170], id="170")])
def test_prodnfact(kind, counts):
    assert make(kind, counts).prodnfact() == pytest.approx(math.prod(math.factorial(c) for c in counts), rel=1e-12)


@kinds
def test_prodnfact_overflow(kind):
    with pytest.raises(OverflowError, match=re.escape("overflow error in FockState::prodnfact()")):
        make(kind, [171]).prodnfact()


@kinds
@pytest.mark.parametrize(("threshold", "expected"), [pytest.param(None, [1, 1, 0, 1], id="none"),
                                                     pytest.param(2, [2, 1, 0, 2], id="2"),
                                                     pytest.param(9, [3, 1, 0, 5], id="above")])
def test_threshold_detection(kind, threshold, expected):
    s = make(kind, [3, 1, 0, 5])
    result = s.threshold_detection() if threshold is None else s.threshold_detection(threshold)
    assert type(result) is F and counts_of(result) == expected
    with pytest.raises(ValueError, match="detections must be positive"):
        s.threshold_detection(0)


# --- annotation members --------------------------------------------------------------------------------------


@kinds
def test_clear_annotations_and_flags(kind):
    s = make(kind, [1, 0, 2])
    cleared = s.clear_annotations()
    assert type(cleared) is F and cleared == F([1, 0, 2]) and cleared is not s
    assert s.has_annotations is (kind is not F)
    assert make(kind, [0, 0]).has_annotations is False
    assert s.has_polarization is False


@pytest.mark.parametrize(
    ("kind", "mode_annotations", "photon_annotation"),
    [
        pytest.param(F, None, None, id="FockState"),
        pytest.param(N, [1, 2], 1, id="NoisyFockState"),
        pytest.param(A, ["a:2", "a:2"], "a:2", id="AnnotatedFockState"),
    ],
)
def test_annotation_accessors(kind, mode_annotations, photon_annotation):
    s = make(kind, [1, 0, 2])
    modes = s.get_mode_annotations(2)
    photon = s.get_photon_annotation(1)
    if kind is A:
        modes, photon = [str(a) for a in modes], str(photon)
    assert modes == mode_annotations and photon == photon_annotation


def test_inject_annotation_from_each_kind():
    annot = cz.Annotation("a:0,b:1+2j")
    assert str(F([1, 1]).inject_annotation(annot)) == "|{a:0,b:(1,2)},{a:0,b:(1,2)}>"
    assert str(F([1, 2]).inject_annotation(7)) == "|{7},2{7}>"
    with pytest.raises(TypeError):
        F([1]).inject_annotation(256)
    with pytest.raises(RuntimeError, match="Can't inject annotation in a NoisyFockState"):
        N(F([1])).inject_annotation(annot)
    a = A([1, 1])
    a.inject_annotation(annot)
    assert a == F([1, 1]).inject_annotation(annot)


# --- conversions between the kinds ---------------------------------------------------------------------------


def test_widening_conversions():
    assert str(F([1, 2]) * N(F([0]))) == "|{0},2{0},0>"
    assert str(A() * N(F([3]), [2, 0, 2])) == "|{_:0}2{_:2}>"
    assert A() * N(F([3]), [2, 0, 2]) == A([3], {0: ["_:2", "_:0", "_:2"]})
    assert str(A() * F([2])) == "|2>" and not (A() * F([2])).has_annotations
    assert F([1, 0]).merge(N(F([0, 1]), [5])) == N(F([0, 1]), [5]).merge(F([1, 0]))


# --- registration order --------------------------------------------------------------------------------------


def overload_lines(function):
    return [line for line in function.__doc__.splitlines() if re.match(r"^\d+\. ", line)]


SET_SLICE = {
    F: ["slice, arg1: NoisyFockState", "slice, arg1: AnnotatedFockState", "slice, arg1: FockState",
        "arg0: FockState,", "arg0: NoisyFockState,", "arg0: AnnotatedFockState,"],
    N: ["slice, arg1: FockState", "slice, arg1: AnnotatedFockState", "slice, arg1: NoisyFockState",
        "arg0: FockState,", "arg0: NoisyFockState,", "arg0: AnnotatedFockState,"],
    A: ["slice, arg1: FockState", "slice, arg1: NoisyFockState", "slice, arg1: AnnotatedFockState",
        "arg0: FockState,", "arg0: NoisyFockState,", "arg0: AnnotatedFockState,"],
}
BY_WIDTH = ["arg0: FockState)", "arg0: NoisyFockState)", "arg0: AnnotatedFockState)"]


@pytest.mark.parametrize(
    ("kind", "member", "operands"),
    [
        *[pytest.param(k, "set_slice", SET_SLICE[k], id=f"{k.__name__}.set_slice") for k in KINDS],
        pytest.param(F, "merge", BY_WIDTH, id="FockState.merge"),
        pytest.param(N, "merge", [BY_WIDTH[1], BY_WIDTH[0], BY_WIDTH[2]], id="NoisyFockState.merge"),
        pytest.param(A, "merge", [BY_WIDTH[2], BY_WIDTH[0], BY_WIDTH[1]], id="AnnotatedFockState.merge"),
        *[pytest.param(k, "__mul__", BY_WIDTH, id=f"{k.__name__}.__mul__") for k in KINDS],
        pytest.param(N, "__imul__", BY_WIDTH[:2], id="NoisyFockState.__imul__"),
        pytest.param(A, "__imul__", BY_WIDTH, id="AnnotatedFockState.__imul__"),
    ],
)
def test_overloads_are_tried_in_registration_order(kind, member, operands):
    # A class registered later than the member shows under its C++ name; the order is what matters here.
    lines = [line.replace("corvalith.", "") for line in overload_lines(getattr(kind, member))]
    assert len(lines) >= len(operands)
    for line, operand in zip(lines, operands):
        assert operand in line, (line, operand)
