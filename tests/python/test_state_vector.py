import bisect
import copy
import decimal
import fractions
import math

import numpy as np
import pytest

import corvalith as cz

F = cz.FockState
SV = cz.StateVector


def amplitudes(v):
    """The stored components as {ket text: amplitude}, without normalising."""
    return {str(s): a for s, a in v.unnormalized_iterator()}


def normalised(components):
    norm = math.sqrt(sum(abs(a) ** 2 for a in components.values()))
    return {k: a / norm for k, a in components.items()}


# --- construction -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: SV(F([1, 0, 1, 0])), id="state"),
        pytest.param(lambda: SV(fock_state=F([1, 0, 1, 0])), id="state-keyword"),
        pytest.param(lambda: SV("|1,0,1,0>"), id="text"),
        pytest.param(lambda: SV(b"|1,0,1,0>"), id="bytes"),
        pytest.param(lambda: SV(bytearray(b"|1,0,1,0>")), id="bytearray"),
        pytest.param(lambda: SV([1, 0, 1, 0]), id="list"),
        pytest.param(lambda: SV((1, 0, 1, 0)), id="tuple"),
    ],
)
def test_single_state_constructors_agree(make):
    v = make()
    assert v == SV(F([1, 0, 1, 0]))
    assert (len(v), v.m, v.is_normalized, v.n) == (1, 4, False, {2})
    assert amplitudes(v) == {"|1,0,1,0>": 1 + 0j}
    assert isinstance(v[0], F)


def test_empty_vector():
    v = SV()
    assert (len(v), v.m, v.is_normalized, bool(v), str(v)) == (0, 0, False, False, "|>")
    assert list(v) == []
    assert v.is_normalized


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        pytest.param(("|1,0",), {}, ValueError, r"\|1,0", id="bad-ket"),
        pytest.param(("|{0}{a:1}>",), {}, RuntimeError,
                     r"Cannot initialise noisy FockState from simple or annotated Fock state\.",
                     id="noise-and-annotation"),
        pytest.param(([257],), {}, RuntimeError, r"invalid photon count '257' for mode 0", id="count-too-big"),
        pytest.param(([0] * 257,), {}, RuntimeError, r"Fock state size is capped from 0 to 256 modes",
                     id="too-many-modes"),
        pytest.param(([1.0],), {}, TypeError, "incompatible constructor arguments", id="float-count"),
        pytest.param((None,), {}, TypeError, "incompatible constructor arguments", id="none"),
        pytest.param((SV([1, 0]),), {}, TypeError, "incompatible constructor arguments", id="state-vector"),
        pytest.param((), {"fock_state": "|1,0>"}, TypeError, "incompatible constructor arguments", id="keyword-text"),
        pytest.param((), {"fock_state": [1, 0]}, TypeError, "incompatible constructor arguments", id="keyword-list"),
    ],
)
def test_constructor_rejects(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        SV(*args, **kwargs)


# --- arithmetic ---------------------------------------------------------------------------------------------


A, B = F([1, 0]), F([0, 1])


@pytest.mark.parametrize(
    ("expression", "expected", "m"),
    [
        pytest.param(lambda: SV(A) + SV(B), {"|1,0>": 1, "|0,1>": 1}, 2, id="vector+vector"),
        pytest.param(lambda: SV(A) + B, {"|1,0>": 1, "|0,1>": 1}, 2, id="vector+state"),
        pytest.param(lambda: B + SV(A), {"|1,0>": 1, "|0,1>": 1}, 2, id="state+vector"),
        pytest.param(lambda: SV(A) - SV(B), {"|1,0>": 1, "|0,1>": -1}, 2, id="vector-vector"),
        pytest.param(lambda: SV(A) - B, {"|1,0>": 1, "|0,1>": -1}, 2, id="vector-state"),
        pytest.param(lambda: B - SV(A), {"|1,0>": -1, "|0,1>": 1}, 2, id="state-vector"),
        pytest.param(lambda: SV(A) - SV(A), {"|1,0>": 0}, 2, id="difference-keeps-zero"),
        pytest.param(lambda: -SV(A), {"|1,0>": -1}, 2, id="negation"),
        pytest.param(lambda: SV(A) * 2, {"|1,0>": 2}, 2, id="times-int"),
        pytest.param(lambda: 2.5 * SV(A), {"|1,0>": 2.5}, 2, id="float-times"),
        pytest.param(lambda: SV(A) * 0.5j, {"|1,0>": 0.5j}, 2, id="times-complex"),
        pytest.param(lambda: 0.5j * SV(A), {"|1,0>": 0.5j}, 2, id="complex-times"),
        pytest.param(lambda: SV(A) * (2**40), {"|1,0>": 2.0**40}, 2, id="times-big-int"),
        pytest.param(lambda: (SV(A) + SV(B)) * F([1]), {"|1,0,1>": 1, "|0,1,1>": 1}, 3, id="tensor-state-right"),
        pytest.param(lambda: F([1]) * (SV(A) + SV(B)), {"|1,1,0>": 1, "|1,0,1>": 1}, 3, id="tensor-state-left"),
        pytest.param(lambda: (SV(A) - SV(B)) * (SV(A) + 1j * SV(B)),
                     {"|1,0,1,0>": 1, "|1,0,0,1>": 1j, "|0,1,1,0>": -1, "|0,1,0,1>": -1j}, 4, id="tensor-vectors"),
        pytest.param(lambda: SV() * SV(A), {"|1,0>": 1}, 2, id="tensor-empty-receiver"),
        pytest.param(lambda: SV(A) * SV(), {}, 2, id="tensor-empty-operand"),
        pytest.param(lambda: SV(A) ** 3, {"|1,0,1,0,1,0>": 1}, 6, id="power-3"),
        pytest.param(lambda: (SV(A) + SV(B)) ** 2, {"|1,0,1,0>": 1, "|1,0,0,1>": 1, "|0,1,1,0>": 1, "|0,1,0,1>": 1},
                     4, id="power-2"),
        pytest.param(lambda: SV() + SV(A), {"|1,0>": 1}, 2, id="empty-takes-m"),
        pytest.param(lambda: SV(A) + 1e-7 * SV(B), {"|1,0>": 1}, 2, id="below-threshold-not-added"),
    ],
)
def test_arithmetic(expression, expected, m):
    v = expression()
    assert amplitudes(v) == pytest.approx(expected, abs=1e-15)
    assert set(amplitudes(v)) == set(expected)
    assert v.m == m
    assert not v.is_normalized


def test_power_of_seven_matches_repeated_products():
    v = SV(A) + 1j * SV(B)
    expected = v
    for _ in range(6):
        expected = expected * v
    assert amplitudes(v**7) == pytest.approx(amplitudes(expected))
    assert len(v**7) == 2**7


def test_power_never_builds_an_unused_square():
    # The 20th power fits in 200 modes; squaring the base once more than needed would ask for 320.
    v = SV([0] * 9 + [1])
    p = v**20
    assert p.m == 200 and len(p) == 1
    assert list(p[0]) == ([0] * 9 + [1]) * 20


@pytest.mark.parametrize(
    ("operation", "error", "message"),
    [
        pytest.param(lambda: SV(A) + SV(F([1])), RuntimeError, "The mode count in both StateVectors is different",
                     id="add-vectors"),
        pytest.param(lambda: SV(A) - F([1, 0, 0]), RuntimeError, "The mode count in both StateVectors is different",
                     id="sub-state"),
        pytest.param(lambda: SV(A) + SV(), RuntimeError, "The mode count in both StateVectors is different",
                     id="unset-operand"),
        pytest.param(lambda: F([1]) + SV(A), RuntimeError, "The mode count in both StateVectors is different",
                     id="state-plus-vector"),
        pytest.param(lambda: SV(A) ** 0, ValueError, "Power must be at least 1", id="power-0"),
        pytest.param(lambda: (SV(A) + SV(B)) ** 33, ValueError, "StateVector limited to 4294967294 components",
                     id="power-too-many-components"),
        pytest.param(lambda: SV(A) ** (2**32), OverflowError, "Power must be at most 4294967295", id="power-2^32"),
        pytest.param(lambda: SV(A) ** -1, TypeError, "incompatible function arguments", id="power-negative"),
        pytest.param(lambda: SV(A) + 1, TypeError, "unsupported operand", id="plus-number"),
        pytest.param(lambda: SV(A) / 2, TypeError, "unsupported operand", id="division"),
        pytest.param(lambda: SV(A) * "x", TypeError, "can't multiply sequence", id="times-text"),
        pytest.param(lambda: SV(A)[2], RuntimeError, r"Out of bounds component \(pos=2, size=1\)", id="index"),
        pytest.param(lambda: SV(A)[-1], TypeError, "incompatible function arguments", id="negative-index"),
        pytest.param(lambda: "|1,0>" in SV(A), TypeError, "incompatible function arguments", id="text-contained"),
    ],
)
def test_errors(operation, error, message):
    with pytest.raises(error, match=message):
        operation()


def test_failed_addition_leaves_receiver_unchanged():
    v = SV(A)
    with pytest.raises(RuntimeError):
        v += SV(F([1]))
    assert amplitudes(v) == {"|1,0>": 1} and v.m == 2


def test_in_place_operators_keep_identity():
    a = SV(A)
    b = a
    a.normalize()
    b *= 1
    assert b is a and b.is_normalized
    b *= 2
    assert b is a and not b.is_normalized
    b += SV(B)
    b -= F([0, 1])
    assert b is a and amplitudes(a) == {"|1,0>": 2, "|0,1>": 0}
    b *= F([1])
    assert b is a and a.m == 3
    b *= SV(F([1]))  # no in-place product with a vector: rebinds to the product
    assert b is not a and b.m == 4 and a.m == 3


def test_vector_combined_with_itself():
    v = SV(A) + 1j * SV(B)
    w = v
    v += v
    assert v is w and amplitudes(v) == {"|1,0>": 2, "|0,1>": 2j}
    v -= v
    assert amplitudes(v) == {"|1,0>": 0, "|0,1>": 0}
    u = SV(A) + SV(B)
    u *= u
    assert len(u) == 4 and u.m == 4


def test_scaling_by_one_keeps_flag_and_negation_clears_it():
    v = SV(A) + SV(B)
    v.normalize()
    assert (v * 1).is_normalized and (1 * v).is_normalized
    assert not (v * 2).is_normalized and not (-v).is_normalized
    assert v.is_normalized


@pytest.mark.parametrize(
    "factor",
    [
        pytest.param(fractions.Fraction(1, 2), id="fraction"),
        pytest.param(decimal.Decimal("0.5"), id="decimal"),
        pytest.param(np.float64(0.5), id="numpy-float"),
    ],
)
def test_non_int_factors_are_not_truncated(factor):
    expected = {"|1,0>": 0.5, "|0,1>": 0.5}
    assert amplitudes((SV(A) + SV(B)) * factor) == expected
    if not isinstance(factor, np.float64):  # NumPy scalars claim the reflected product for themselves
        assert amplitudes(factor * (SV(A) + SV(B))) == expected
    v = SV(A) + SV(B)
    v *= factor
    assert amplitudes(v) == expected


@pytest.mark.parametrize("make", [
    pytest.param(lambda: cz.FockState([1, 0]), id="FockState"),
    pytest.param(lambda: cz.NoisyFockState("|{0},{1}>"), id="NoisyFockState"),
    pytest.param(lambda: cz.AnnotatedFockState("|{a:1},0>"), id="AnnotatedFockState"),
    pytest.param(lambda: cz.StateVector(cz.FockState([1, 0])) + cz.FockState([0, 1]), id="StateVector"),
])
def test_numpy_scalar_factor_scales_instead_of_making_an_array(make):
    scaled = np.sqrt(np.float64(0.5)) * make()
    assert isinstance(scaled, cz.StateVector)
    assert scaled == make() * float(np.sqrt(0.5))


def test_comparison_with_other_types():
    assert (SV(A) == 3) is False
    assert (SV(A) != 3) is True


def test_getitem_by_state_inserts_zero():
    v = SV(A)
    v.normalize()
    assert v[F([0, 0])] == 0j
    assert (len(v), F([0, 0]) in v, v.is_normalized) == (2, True, False)
    assert v.n == {0, 1}
    assert v[A] == 1 + 0j
    v.normalize()
    assert F([0, 0]) not in v and len(v) == 1


def test_copies_are_independent():
    v = SV(A) + SV(B)
    v.normalize()
    for c in (copy.copy(v), copy.deepcopy(v), v.__deepcopy__({})):
        assert c == v and c is not v and c.is_normalized
        c += F([1, 1])
        assert len(c) == 3 and len(v) == 2


# --- normalisation ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        pytest.param(lambda: 0.1 * SV([0, 1]) + 0.2 * SV([1, 0]),
                     {"|0,1>": 0.4472135954999579, "|1,0>": 0.8944271909999159}, id="docstring"),
        pytest.param(lambda: 3 * SV(A) + 4j * SV(B), {"|1,0>": 0.6, "|0,1>": 0.8j}, id="complex"),
        pytest.param(lambda: 1e-7 * SV(A), {"|1,0>": 1}, id="tiny-single-kept"),
        pytest.param(lambda: SV(A) - SV(A), {}, id="all-zero"),
        pytest.param(lambda: SV(), {}, id="empty"),
    ],
)
def test_normalize(make, expected):
    v = make()
    v.normalize()
    assert v.is_normalized
    assert amplitudes(v) == pytest.approx(expected, abs=1e-15)
    assert set(amplitudes(v)) == set(expected)


def test_normalize_drops_components_below_threshold():
    v = SV(A)
    v[B]  # inserts |0,1> with amplitude 0
    assert len(v) == 2
    v.normalize()
    assert amplitudes(v) == {"|1,0>": 1}


@pytest.mark.parametrize("scale", [1e200, 1e-170, 1e-300], ids=["huge", "tiny", "subnormal-squares"])
def test_extreme_amplitudes_keep_their_proportions(scale):
    v = scale * (3 * SV(A) + 4j * SV(B))
    if scale > 1:  # tiny components are below the threshold of the text form and of equality
        assert v != scale * (3 * SV(A) - 4j * SV(B))
        assert str(v) == "0.6*|1,0>+0.8I*|0,1>"
        assert v == 3 * SV(A) + 4j * SV(B)
    v.normalize()
    assert amplitudes(v) == pytest.approx({"|1,0>": 0.6, "|0,1>": 0.8j}, abs=1e-15)


def test_iteration_normalises_in_place_once():
    v = 0.1 * SV([0, 1]) + 0.2 * SV([1, 0])
    assert [a for _, a in v.unnormalized_iterator()] == [0.1 + 0j, 0.2 + 0j]
    assert [a for _, a in v] == [0.4472135954999579 + 0j, 0.8944271909999159 + 0j]
    assert [a for _, a in v.unnormalized_iterator()] == [0.4472135954999579 + 0j, 0.8944271909999159 + 0j]
    assert [str(s) for s in v.keys()] == ["|0,1>", "|1,0>"]


# --- iteration while changing -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda v: v.__iadd__(F([1, 1])), id="add-state"),
        pytest.param(lambda v: v[F([2, 0])], id="read-absent-state"),
        pytest.param(lambda v: v.__imul__(F([1])), id="tensor-in-place"),
        pytest.param(lambda v: (v.__imul__(0), v.normalize()), id="normalize-erases"),
    ],
)
@pytest.mark.parametrize("walk", ["__iter__", "unnormalized_iterator", "keys"])
def test_changing_while_iterating_raises(change, walk):
    v = SV(A) + SV(B)
    it = getattr(v, walk)()
    first = next(it)
    change(v)
    with pytest.raises(RuntimeError, match="StateVector changed during iteration"):
        next(it)
    state = first if walk == "keys" else first[0]
    assert str(state) == "|1,0>"  # what was yielded stays usable


def test_iteration_survives_amplitude_changes_and_keeps_vector_alive():
    v = SV(A) + SV(B)
    it = v.unnormalized_iterator()
    next(it)
    v *= 2  # amplitudes only
    assert next(it) == (B, 2 + 0j)
    with pytest.raises(StopIteration):
        next(it)
    v += F([1, 1])
    with pytest.raises(StopIteration):
        next(it)
    it = iter(SV(A) + SV(B))
    assert [str(s) for s, _ in it] == ["|1,0>", "|0,1>"]


def test_yielded_states_are_copies():
    v = SV(F([1]))
    (s,) = list(v.keys())
    s *= F([1])
    assert amplitudes(v) == {"|1>": 1}


# --- equality and hash --------------------------------------------------------------------------------------


def normalised_copy(v):
    v = copy.copy(v)
    v.normalize()
    return v


@pytest.mark.parametrize(
    ("left", "right"),
    [
        pytest.param(lambda: SV(A) + SV(B), lambda: SV(B) + SV(A), id="order"),
        pytest.param(lambda: SV(A) + SV(B), lambda: 2 * SV(B) + 2 * SV(A), id="scale"),
        pytest.param(lambda: SV(A) * 4j, lambda: normalised_copy(SV(A) * 1j), id="one-normalised"),
        pytest.param(lambda: normalised_copy(SV(A) + SV(B)), lambda: normalised_copy(SV(B) + SV(A)),
                     id="both-normalised"),
        pytest.param(lambda: SV(A) + SV(B), lambda: SV(A) + SV(B) + 0 * SV(F([1, 1])), id="zero-component"),
        pytest.param(lambda: SV(A) - SV(A), lambda: SV(B) - SV(B), id="all-zero"),
    ],
)
def test_equal_vectors_hash_alike(left, right):
    a, b = left(), right()
    assert a == b and b == a and not a != b
    assert hash(a) == hash(b)
    assert len({a, b}) == 1
    assert {a: 1}[b] == 1


@pytest.mark.parametrize(
    ("left", "right"),
    [
        pytest.param(lambda: SV(A) + SV(B), lambda: SV(A) - SV(B), id="relative-sign"),
        pytest.param(lambda: SV(A), lambda: SV(B), id="other-state"),
        pytest.param(lambda: SV(A), lambda: SV(F([1, 0, 0])), id="other-m"),
        pytest.param(lambda: SV(A), lambda: SV(A) + SV(B), id="subset"),
        pytest.param(lambda: SV(A), lambda: SV(), id="empty"),
    ],
)
def test_unequal_vectors(left, right):
    a, b = left(), right()
    assert a != b and not a == b


# --- text form ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "text"),
    [
        pytest.param(lambda: SV(A) + SV(B), "0.707*|1,0>+0.707*|0,1>", id="two"),
        pytest.param(lambda: -0.5 * SV(A) + (0.5 + 0.5j) * SV(B) + 0.5j * SV(F([1, 1])),
                     "-0.5*|1,0>+(0.5+0.5I)*|0,1>+0.5I*|1,1>", id="complex"),
        pytest.param(lambda: 1j * SV(F([2, 0])), "I*|2,0>", id="i"),
        pytest.param(lambda: -1j * SV(F([2, 0])), "-1I*|2,0>", id="minus-i"),
        pytest.param(lambda: SV(A) - 1j * SV(B), "0.707*|1,0>-0.707I*|0,1>", id="minus-imaginary"),
        pytest.param(lambda: SV(B) - SV(A), "0.707*|0,1>-0.707*|1,0>", id="minus-real"),
        pytest.param(lambda: -SV(A), "-1*|1,0>", id="negated"),
        pytest.param(lambda: 1e-4 * SV(A) + SV(B), "(0+0I)*|1,0>+|0,1>", id="rounds-to-zero"),
        pytest.param(lambda: SV(A) * 2, "|1,0>", id="normalised-for-printing"),
        pytest.param(lambda: SV(A) - SV(A), "|>", id="zero"),
        pytest.param(lambda: SV(), "|>", id="empty"),
        pytest.param(lambda: SV(F([1, 0])) ** 2, "|1,0,1,0>", id="power"),
    ],
)
def test_text_form(make, text):
    v = make()
    assert str(v) == text and repr(v) == text
    assert not v.is_normalized or len(v) == 0


# --- measure ------------------------------------------------------------------------------------------------


def test_measure_docstring_example():
    v = SV([0, 1, 1]) + SV([1, 1, 0])
    result = v.measure([0])
    assert v.is_normalized
    assert list(result) == [F([0]), F([1])]
    assert result[F([0])][0] == 0.4999999999999999 and result[F([1])][0] == 0.4999999999999999
    assert amplitudes(result[F([0])][1]) == pytest.approx({"|1,1>": 2**-0.5})
    assert amplitudes(result[F([1])][1]) == pytest.approx({"|1,0>": 2**-0.5})


def brute_measure(components, m, modes):
    """{measured counts: (probability, {rest counts: amplitude})} from normalised amplitudes."""
    measured = sorted({i for i in modes if 0 <= i < m})
    out = {}
    for counts, a in normalised(components).items():
        key = tuple(counts[i] for i in measured)
        rest = tuple(counts[i] for i in range(m) if i not in measured)
        p, vec = out.setdefault(key, [0.0, {}])
        out[key][0] = p + abs(a) ** 2
        vec[rest] = vec.get(rest, 0) + a
    return out


@pytest.mark.parametrize(
    ("components", "modes"),
    [
        pytest.param({(1, 1, 0): 1, (0, 1, 1): 1j, (1, 0, 1): -2}, [0], id="one-mode"),
        pytest.param({(2, 0, 1, 0): 0.5, (1, 1, 0, 1): 0.5j, (0, 2, 1, 0): 1, (1, 0, 1, 1): 0.25}, [2, 0],
                     id="two-modes"),
        pytest.param({(1, 0, 1): 1, (0, 1, 1): 1}, [2, 2], id="repeats"),
        pytest.param({(1, 0): 1, (0, 1): 1}, [], id="nothing-measured"),
        pytest.param({(1, 0): 1, (0, 1): 1}, [0, 1], id="everything-measured"),
    ],
)
def test_measure_matches_brute_force(components, modes):
    v = SV()
    for counts, a in components.items():
        v += a * SV(list(counts))
    m = len(next(iter(components)))
    expected = brute_measure(components, m, modes)
    result = v.measure(modes)
    assert {tuple(k): None for k in result} == {k: None for k in expected}
    assert sum(p for p, _ in result.values()) == pytest.approx(1)
    for key, (p, rest) in result.items():
        p_expected, vec = expected[tuple(key)]
        assert p == pytest.approx(p_expected)
        assert {tuple(s): a for s, a in rest.unnormalized_iterator()} == pytest.approx(vec)


def test_measure_refuses_a_component_with_fewer_modes():
    v = SV(A)
    v[F([1])]  # a 1-mode key in a 2-mode vector
    v *= float("nan")  # NaN amplitudes survive normalisation
    with pytest.raises(ValueError, match=r"Cannot measure the 1-mode state \|1> in a 2-mode StateVector"):
        v.measure([0])


@pytest.mark.parametrize("mode", [2, 5, 256, -1])
def test_measure_names_a_mode_outside_the_vector(mode):
    v = SV([1, 0]) + SV([0, 1])
    with pytest.raises(IndexError, match=f"^Cannot measure mode {mode} of a 2-mode StateVector$"):
        v.measure([0, mode])


def test_measure_of_an_empty_vector_has_no_outcome():
    assert SV().measure([3]) == {}


# --- sampling -----------------------------------------------------------------------------------------------


def raw_outputs(seed, count):
    """The first `count` 32-bit outputs of a Mersenne Twister seeded like set_seed(seed)."""
    bits = np.random.MT19937(0)
    bits._legacy_seeding(seed)
    return [int(x) for x in bits.random_raw(count)]


def uniforms(seed, count):
    x = raw_outputs(seed, 2 * count)
    return [min((x[2 * i] + x[2 * i + 1] * 2.0**32) / 2.0**64, math.nextafter(1.0, 0.0)) for i in range(count)]


SAMPLED = [
    pytest.param(lambda: SV(A) + SV(B), id="two"),
    pytest.param(lambda: SV(F([2, 0, 0])) + 2j * SV(F([0, 1, 1])) - 0.5 * SV(F([1, 0, 1])), id="three"),
    pytest.param(lambda: SV(A) * 3, id="single"),
]


@pytest.mark.parametrize("make", SAMPLED)
@pytest.mark.parametrize("seed", [0, 1, 2**32 - 1])
def test_samples_draw_by_the_cumulative_rule(make, seed):
    v = make()
    weights = [abs(a) ** 2 for _, a in v]
    total = sum(weights)
    cumulative = list(np.cumsum([w / total for w in weights]))
    keys = list(v.keys())
    expected = [keys[bisect.bisect_left(cumulative[:-1], u)] for u in uniforms(seed, 50)]
    cz.set_seed(seed)
    assert v.samples(50) == expected
    cz.set_seed(seed)
    assert v.samples(50) == expected


@pytest.mark.parametrize("make", SAMPLED)
@pytest.mark.parametrize("seed", [0, 7])
def test_sample_walks_the_components(make, seed):
    v = make()
    keys = list(v.keys())
    weights = [abs(a) ** 2 for _, a in v]
    expected = []
    for u in uniforms(seed, 20):
        chosen = keys[0]
        for k, w in zip(keys, weights):
            u -= w
            if u < 0:
                chosen = k
                break
        expected.append(chosen)
    cz.set_seed(seed)
    assert [v.sample() for _ in range(20)] == expected


def test_sample_frequencies():
    v = SV(A) + 2 * SV(B) + 1j * SV(F([1, 1]))
    cz.set_seed(12345)
    draws = v.samples(60000)
    assert v.is_normalized
    counts = {str(s): 0 for s in v.keys()}
    for s in draws:
        counts[str(s)] += 1
    for key, p in {"|1,0>": 1 / 6, "|0,1>": 4 / 6, "|1,1>": 1 / 6}.items():
        sigma = math.sqrt(60000 * p * (1 - p))
        assert abs(counts[key] - 60000 * p) < 5 * sigma


def test_sampling_edge_cases():
    assert SV(A).samples(0) == []
    assert SV().samples(0) == []
    for draw in (lambda v: v.sample(), lambda v: v.samples(3)):
        with pytest.raises(RuntimeError, match="Unable to sample from an empty StateVector"):
            draw(SV(A) - SV(A))
    with pytest.raises(MemoryError):
        SV(A).samples(2**63)  # fails up front instead of drawing until memory runs out
    with pytest.raises(TypeError):
        SV(A).samples(-1)
    with pytest.raises(TypeError):
        SV(A).samples(1.0)


@pytest.mark.parametrize("amplitude", [float("nan"), float("inf"), complex(0, float("nan"))],
                         ids=["nan", "inf", "nan-imag"])
@pytest.mark.parametrize("call", [
    pytest.param(lambda v: v.sample(), id="sample"),
    pytest.param(lambda v: v.samples(3), id="samples"),
    pytest.param(lambda v: v.measure([0]), id="measure"),
])
def test_a_non_finite_amplitude_is_neither_sampled_nor_measured(amplitude, call):
    v = amplitude * SV([1, 0]) + SV([0, 1])
    with pytest.raises(ValueError, match="^Cannot (sample|measure) a StateVector with a non-finite amplitude"):
        call(v)


def test_nan_amplitudes_give_errors_not_crashes():
    v = (SV(A) + SV(B)) * float("nan")
    cz.set_seed(0)
    with pytest.raises(ValueError, match="non-finite amplitude"):
        v.samples(5)
    with pytest.raises(ValueError, match="non-finite amplitude"):
        v.sample()
    assert isinstance(str(v), str)
    assert v != v


# --- the three state kinds ----------------------------------------------------------------------------------

N = cz.NoisyFockState
AN = cz.AnnotatedFockState


def kinds(v):
    """The stored components as [(kind, ket text, amplitude)], without normalising."""
    return [(type(s).__name__, str(s), a) for s, a in v.unnormalized_iterator()]


@pytest.mark.parametrize(
    ("expression", "expected", "m"),
    [
        pytest.param(lambda: A + A, [("FockState", "|1,0>", 2)], 2, id="plain+plain"),
        pytest.param(lambda: A - A, [("FockState", "|1,0>", 0)], 2, id="plain-plain"),
        pytest.param(lambda: -A, [("FockState", "|1,0>", -1)], 2, id="negated-plain"),
        pytest.param(lambda: -N("|{1},0>"), [("NoisyFockState", "|{1},0>", -1)], 2, id="negated-noisy"),
        pytest.param(lambda: -AN("|{a:1},0>"), [("AnnotatedFockState", "|{a:1},0>", -1)], 2, id="negated-annotated"),
        pytest.param(lambda: A + N("|{0},0>"), [("FockState", "|1,0>", 1), ("NoisyFockState", "|{0},0>", 1)], 2,
                     id="plain+noisy-stay-apart"),
        pytest.param(lambda: AN([1, 0]) + A, [("AnnotatedFockState", "|1,0>", 1), ("FockState", "|1,0>", 1)], 2,
                     id="annotated+plain-stay-apart"),
        pytest.param(lambda: AN("|{a:1},0>") - AN("|{a:1},0>"), [("AnnotatedFockState", "|{a:1},0>", 0)], 2,
                     id="annotated-itself"),
        pytest.param(lambda: N("|{0}{2},0>") - AN("|{b:2},1>"),
                     [("NoisyFockState", "|{0}{2},0>", 1), ("AnnotatedFockState", "|{b:2},1>", -1)], 2,
                     id="noisy-annotated"),
        pytest.param(lambda: N("|{3},0>") * 2, [("NoisyFockState", "|{3},0>", 2)], 2, id="noisy-times-int"),
        pytest.param(lambda: 2.5 * N("|{3},0>"), [("NoisyFockState", "|{3},0>", 2.5)], 2, id="float-times-noisy"),
        pytest.param(lambda: AN("|{a:1},0>") * 1j, [("AnnotatedFockState", "|{a:1},0>", 1j)], 2,
                     id="annotated-times-complex"),
        pytest.param(lambda: 0 * A, [("FockState", "|1,0>", 0)], 2, id="zero-times-plain"),
        pytest.param(lambda: A * 2**40, [("FockState", "|1,0>", 2.0**40)], 2, id="plain-times-big-int"),
        pytest.param(lambda: SV(A) * N("|{2}>"), [("NoisyFockState", "|{0},0,{2}>", 1)], 3, id="tensor-plain-noisy"),
        pytest.param(lambda: SV(N("|{2}>")) * AN("|{a:1}>"), [("AnnotatedFockState", "|{_:2},{a:1}>", 1)], 2,
                     id="tensor-noisy-annotated"),
        pytest.param(lambda: AN("|{a:1}>") * SV(A), [("AnnotatedFockState", "|{a:1},1,0>", 1)], 3,
                     id="tensor-annotated-left"),
        pytest.param(lambda: N("|{1},0>") + SV(A), [("FockState", "|1,0>", 1), ("NoisyFockState", "|{1},0>", 1)], 2,
                     id="noisy+vector"),
        pytest.param(lambda: AN("|{a:1},0>") - SV(A),
                     [("FockState", "|1,0>", -1), ("AnnotatedFockState", "|{a:1},0>", 1)], 2, id="annotated-vector"),
        pytest.param(lambda: SV("|{0},{1}>"), [("NoisyFockState", "|{0},{1}>", 1)], 2, id="noisy-text"),
        pytest.param(lambda: SV("|{a:1},0>"), [("AnnotatedFockState", "|{a:1},0>", 1)], 2, id="annotated-text"),
        pytest.param(lambda: SV(fock_state=AN("|{a:1},0>")), [("AnnotatedFockState", "|{a:1},0>", 1)], 2,
                     id="annotated-state"),
        pytest.param(lambda: N() + A, [("NoisyFockState", "|>", 1), ("FockState", "|1,0>", 1)], 2,
                     id="no-mode-receiver-takes-m"),
    ],
)
def test_arithmetic_across_kinds(expression, expected, m):
    v = expression()
    assert isinstance(v, SV)
    assert kinds(v) == expected
    assert v.m == m and not v.is_normalized


def test_numeric_factors_agree_for_every_kind():
    for s in (A, N("|{1},0>"), AN("|{a:1},0>")):
        products = [s * 2, 2 * s, s * 2.0, 2.0 * s, s * (2 + 0j), (2 + 0j) * s]
        assert all(p == products[0] for p in products)
        assert kinds(products[0]) == [(type(s).__name__, str(s), 2)]


@pytest.mark.parametrize("left", [A, N("|{1},0>"), AN("|{a:1},0>")], ids=["plain", "noisy", "annotated"])
@pytest.mark.parametrize("right", [F([1]), N("|{1}>"), AN("|{a:1}>")], ids=["plain", "noisy", "annotated"])
def test_state_sums_check_mode_counts(left, right):
    for operation in (lambda: left + right, lambda: left - right):
        with pytest.raises(RuntimeError, match="The mode count in both StateVectors is different"):
            operation()


@pytest.mark.parametrize("state", [A, N("|{1},0>"), AN("|{a:1},0>")], ids=["plain", "noisy", "annotated"])
@pytest.mark.parametrize(
    "operation",
    [
        pytest.param(lambda s: s + 1, id="plus-number"),
        pytest.param(lambda s: 1 + s, id="number-plus"),
        pytest.param(lambda s: s - 1, id="minus-number"),
        pytest.param(lambda s: s / 2, id="divided"),
        pytest.param(lambda s: s * "x", id="times-text"),
    ],
)
def test_state_operators_refuse_other_operands(state, operation):
    with pytest.raises(TypeError):
        operation(state)


def test_in_place_number_product_of_a_state_rebinds():
    a = N("|{1},0>")
    b = a
    a *= 2
    assert isinstance(a, SV) and isinstance(b, N) and str(b) == "|{1},0>"


def test_kinds_are_distinct_keys():
    v = A + N("|{0},0>") + AN([1, 0])
    assert len(v) == 3
    assert [type(s) for s in v.keys()] == [F, N, AN]
    assert A in v and N("|{0},0>") in v and AN([1, 0]) in v and N("|{1},0>") not in v
    assert v[AN([1, 0])] == 1 + 0j
    assert v == AN([1, 0]) + A + N("|{0},0>") and hash(v) == hash(AN([1, 0]) + A + N("|{0},0>"))
    assert v != A + N("|{1},0>") + AN([1, 0])
    assert str(v) == "0.577*|1,0>+0.577*|{0},0>+0.577*|1,0>"


def test_sampling_and_indexing_return_each_kind():
    v = SV(A) + N("|{1},0>") + AN("|{a:1},0>")
    assert [type(v[i]) for i in range(3)] == [F, N, AN]
    cz.set_seed(3)
    drawn = v.samples(300)
    assert {type(s) for s in drawn} == {F, N, AN}
    assert type(v.sample()) in (F, N, AN)


def test_measure_drops_tags_and_annotations():
    v = N("|{1},{2},0>") + AN("|{a:1},0,1>")
    result = v.measure([0])
    assert list(result) == [F([1])]
    p, rest = result[F([1])]
    assert p == pytest.approx(1)
    half = pytest.approx(2**-0.5)
    assert kinds(rest) == [("FockState", "|1,0>", half), ("FockState", "|0,1>", half)]
