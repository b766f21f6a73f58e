"""Every strong back-end against the brute-force permanent oracle: amplitudes, probabilities and output order."""
import math

import numpy as np
import pytest
from amplitude_oracle import beam_splitter, outputs
from haar import haar_unitary

import corvalith as cz

def backward(cls):
    def make():
        b = cls()
        b.set_backward(True)
        return b

    return make


# Factories of fresh back-ends; the filtered ones in both kernel or table-build directions.
BACKENDS = [
    pytest.param(cz.SLOS, id="SLOS"),
    pytest.param(cz.SLOS_V2, id="SLOS_V2"),
    pytest.param(backward(cz.SLOS_V2), id="SLOS_V2-backward"),
    pytest.param(cz.SLOS_V3, id="SLOS_V3"),
    pytest.param(backward(cz.SLOS_V3), id="SLOS_V3-backward"),
    pytest.param(cz.SLAP, id="SLAP"),
]


def haar3():
    return haar_unitary(3, 7)


def haar4():
    return haar_unitary(4, 11)


def haar5():
    return haar_unitary(5, 13)


CASES = [
    pytest.param(haar3, (1, 0, 0), None, id="haar-one-photon"),
    pytest.param(haar3, (1, 1, 0), None, id="haar-two-singles"),
    pytest.param(haar3, (1, 2, 0), None, id="haar-bunched"),
    pytest.param(haar4, (1, 2, 0, 1), None, id="haar4-bunched"),
    pytest.param(haar4, (0, 3, 0, 0), None, id="haar4-three-in-one"),
    pytest.param(haar5, (1, 1, 1, 1, 1), None, id="haar5-five"),
    pytest.param(haar4, (2, 1, 0, 3), None, id="haar4-six-bunched"),
    pytest.param(haar3, (0, 0, 0), None, id="haar-vacuum"),
    pytest.param(lambda: np.eye(3), (1, 2, 0), None, id="identity"),
    pytest.param(beam_splitter, (1, 1), None, id="hong-ou-mandel"),
    pytest.param(beam_splitter, (2, 1), None, id="splitter-three"),
    pytest.param(haar3, (1, 2, 0), ["1**"], id="mask-one-in-first"),
    pytest.param(haar4, (1, 2, 0, 1), ["*0**", "2***"], id="mask-two-conditions"),
    pytest.param(haar3, (1, 1, 0), ["11 ", " 11"], id="mask-spaces"),
    pytest.param(haar3, (1, 1, 0), ["3**"], id="mask-keeps-nothing"),
    pytest.param(haar3, (0, 0, 0), ["***"], id="mask-keeps-vacuum"),
    pytest.param(beam_splitter, (1, 1), ["1*"], id="mask-hong-ou-mandel"),
    pytest.param(haar5, (1, 1, 1, 1, 1), ["1****", "*0*2*"], id="mask-five"),
    pytest.param(haar4, (2, 1, 0, 3), ["**0*", "3***"], id="mask-six"),
]


def make_mask(conditions, m, n):
    return None if conditions is None else cz.FSMask(m, n, conditions)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(("unitary", "state", "conditions"), CASES)
def test_amplitudes_match_the_permanent_formula(backend, unitary, state, conditions):
    u = unitary()
    m, n = u.shape[0], sum(state)
    mask = make_mask(conditions, m, n)
    expected_states, expected = outputs(u, state, None if mask is None else lambda t: mask.match(cz.FockState(list(t))))

    b = backend()
    b.set_unitary(u)
    b.set_input_state(cz.FockState(list(state)))
    b.set_mask(mask)
    amplitudes = b.all_amplitudes()
    probabilities = b.all_probabilities()

    assert len(amplitudes) == len(expected) == len(probabilities)
    assert amplitudes == pytest.approx(expected, abs=1e-12)
    assert probabilities == [a.real * a.real + a.imag * a.imag for a in amplitudes]
    if hasattr(b, "get_states"):
        assert [tuple(s) for s in b.get_states()] == expected_states
    if mask is None:
        assert math.fsum(probabilities) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("backend", BACKENDS)
def test_hong_ou_mandel_coincidence_is_exactly_zero(backend):
    b = backend()
    b.set_unitary(beam_splitter())
    b.set_input_state(cz.FockState([1, 1]))
    assert b.all_probabilities()[1] == 0.0


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_different_mask_changes_the_results(backend):
    u = haar3()
    b = backend()
    b.set_unitary(u)
    b.set_input_state(cz.FockState([1, 1, 0]))
    b.set_mask(cz.FSMask(3, 2, ["1**"]))
    first = b.all_amplitudes()
    b.set_mask(cz.FSMask(3, 2, ["0**"]))
    _, expected = outputs(u, (1, 1, 0), lambda t: t[0] == 0)
    assert len(first) == 2
    assert b.all_amplitudes() == pytest.approx(expected, abs=1e-12)
    b.set_mask(None)
    assert len(b.all_amplitudes()) == 6


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("copy_name", ["__copy__", "__deepcopy__"])
def test_copies_are_independent_both_ways(backend, copy_name):
    u, v = haar3(), haar_unitary(3, 99)
    b = backend()
    b.set_unitary(u)
    b.set_input_state(cz.FockState([1, 1, 0]))
    before = b.all_amplitudes()
    c = getattr(b, copy_name)(*([{}] if copy_name == "__deepcopy__" else []))
    assert type(c) is type(b)
    assert c.all_amplitudes() == before  # the copy computes without a new set_unitary

    c.set_unitary(v)
    c.set_input_state(cz.FockState([0, 1, 1]))
    assert b.all_amplitudes() == before
    assert c.all_amplitudes() == pytest.approx(outputs(v, (0, 1, 1))[1], abs=1e-12)

    b.set_input_state(cz.FockState([2, 0, 0]))
    assert c.all_amplitudes() == pytest.approx(outputs(v, (0, 1, 1))[1], abs=1e-12)
    assert b.all_amplitudes() == pytest.approx(outputs(u, (2, 0, 0))[1], abs=1e-12)


@pytest.mark.parametrize("backend", BACKENDS)
def test_results_are_new_lists(backend):
    b = backend()
    b.set_unitary(haar3())
    b.set_input_state(cz.FockState([1, 0, 1]))
    first, second = b.all_amplitudes(), b.all_amplitudes()
    assert first == second and first is not second
    first[0] = 42
    assert b.all_amplitudes() == second


@pytest.mark.parametrize("backend", BACKENDS)
def test_vacuum_without_unitary_gives_one_state(backend):
    b = backend()
    assert b.all_amplitudes() == [1.0]
    assert b.all_probabilities() == [1.0]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    ("call", "args"),
    [
        pytest.param("set_mask", (), id="set_mask-without-argument"),
        pytest.param("set_input_state", (None,), id="set_input_state-none"),
        pytest.param("set_input_state", ([1, 0],), id="set_input_state-list"),
        pytest.param("set_unitary", (np.zeros((2, 2, 2)),), id="set_unitary-3d"),
        pytest.param("set_unitary", ("abc",), id="set_unitary-text"),
        pytest.param("set_mask", ("1*",), id="set_mask-text"),
        pytest.param("__deepcopy__", ([],), id="deepcopy-list-memo"),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(backend, call, args):
    b = backend()
    b.set_unitary(beam_splitter())
    b.set_input_state(cz.FockState([1, 0]))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(b, call)(*args)
    assert b.all_amplitudes() == pytest.approx([beam_splitter()[0, 0], beam_splitter()[1, 0]], abs=1e-15)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    ("u", "state"),
    [
        pytest.param(np.ones((2, 3)) / 2, [1, 0], id="wider-than-tall"),
        pytest.param(np.eye(2), [1, 0, 0], id="smaller-than-input"),
        pytest.param(np.eye(3), [0, 1], id="larger-than-input"),
    ],
)
def test_unitary_and_input_sizes_must_agree(backend, u, state):
    b = backend()
    if backend is cz.SLAP and u.shape[0] < u.shape[1]:
        with pytest.raises(RuntimeError, match="Matrix is not unitary"):  # SLAP tests the matrix when set
            b.set_unitary(u)
        return
    b.set_unitary(u)  # setters only store
    b.set_input_state(cz.FockState(state))
    if backend is cz.SLAP and len(state) < u.shape[1]:
        with pytest.raises(IndexError, match="invalid mode"):  # an input of fewer modes, as SLAP reads it
            b.all_amplitudes()
        return
    with pytest.raises(RuntimeError, match="Matrix/input state sizes mismatch"):
        b.all_amplitudes()


@pytest.mark.parametrize("backend", BACKENDS)
def test_mask_of_another_mode_count(backend):
    b = backend()
    b.set_unitary(np.eye(3))
    b.set_input_state(cz.FockState([1, 0, 0]))
    b.set_mask(cz.FSMask(2, 1, ["1*"]))
    with pytest.raises(RuntimeError, match="incoherent sizes: FsMask m = 2 / FockState m = 3"):
        b.all_probabilities()


@pytest.mark.parametrize("backend", BACKENDS)
def test_real_and_integer_unitaries_are_stored_as_complex(backend):
    b = backend()
    b.set_input_state(cz.FockState([0, 1]))
    b.set_unitary(np.array([[0, 1], [1, 0]], dtype=np.int64))
    assert b.all_amplitudes() == [1.0, 0.0]
    b.set_unitary(np.array([[0.0, 1.0], [1.0, 0.0]]))
    assert b.all_probabilities() == [1.0, 0.0]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(("unitary", "state", "conditions"), CASES)
def test_distribution_keeps_every_output_state(backend, unitary, state, conditions):
    u = unitary()
    m, n = u.shape[0], sum(state)
    mask = make_mask(conditions, m, n)
    b = backend()
    b.set_unitary(u)
    b.set_input_state(cz.FockState(list(state)))
    b.set_mask(mask)
    probabilities = b.all_probabilities()
    expected_states, _ = outputs(u, state, None if mask is None else lambda t: mask.match(cz.FockState(list(t))))
    d = b.distribution()
    assert isinstance(d, cz.FSFunction)
    assert [tuple(s) for s in d] == expected_states  # zeros included, in output order
    assert [d[cz.FockState(list(t))] for t in expected_states] == probabilities
