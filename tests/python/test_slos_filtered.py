"""SLOS_V2 and SLOS_V3: output modes from the rows, get_index and get_states, the filter slot (a mask or a
post-selection) and the kernel directions; the shared oracle table is in test_strong_backends.py."""
import math

import numpy as np
import pytest
from amplitude_oracle import beam_splitter, outputs
from haar import haar_unitary

import corvalith as cz

FILTERED = [cz.SLOS_V2, cz.SLOS_V3]


def ket(*counts):
    return cz.FockState(list(counts))


def isometry_3x2():
    q, _ = np.linalg.qr(haar_unitary(3, 5)[:, :2])
    return q


# --- output modes and states --------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FILTERED)
def test_output_modes_come_from_the_rows(cls):
    u = isometry_3x2()
    b = cls()
    b.set_unitary(u)
    b.set_input_state(ket(1, 1))
    states, expected = outputs(u, (1, 1))
    assert [tuple(s) for s in b.get_states()] == states
    assert b.all_amplitudes() == pytest.approx(expected, abs=1e-12)
    assert math.fsum(b.all_probabilities()) == pytest.approx(1.0, abs=1e-12)

    b.set_unitary(u.T.copy())  # 2 x 3: two output modes, three input modes
    with pytest.raises(RuntimeError, match="Matrix/input state sizes mismatch"):
        b.all_amplitudes()


@pytest.mark.parametrize("cls", FILTERED)
def test_a_one_dimensional_unitary_is_one_column(cls):
    b = cls()
    b.set_unitary(np.array([0.6, 0.8]))  # 2 x 1: two output modes, one input mode
    b.set_input_state(ket(1))
    assert [tuple(s) for s in b.get_states()] == [(1, 0), (0, 1)]
    assert b.all_amplitudes() == pytest.approx([0.6, 0.8], abs=1e-15)


def test_slos_v3_input_photon_beyond_the_columns():
    b = cz.SLOS_V3()
    b.set_unitary(np.eye(3)[:, :2])  # three outputs, two inputs
    b.set_input_state(ket(0, 0, 1))
    with pytest.raises(RuntimeError, match="Matrix/input state sizes mismatch"):
        b.all_amplitudes()


@pytest.mark.parametrize("cls", FILTERED)
def test_get_index(cls):
    b = cls()
    b.set_unitary(haar_unitary(3, 3))
    b.set_input_state(ket(1, 1, 0))
    b.set_mask(cz.FSMask(3, 2, ["0**", "2**"]))
    assert b.get_index(ket(0, 1, 1)) is None  # nothing built since set_mask
    states = b.get_states()
    assert [b.get_index(s) for s in states] == list(range(len(states))) == [0, 1, 2, 3]
    assert b.get_index(ket(1, 1, 0)) is None  # outside the filter
    assert b.get_index(ket(0, 1, 0)) is None  # another photon count
    assert b.get_index(ket(0, 1, 1, 0)) is None  # another mode count
    b.set_mask(None)
    assert b.get_index(ket(1, 1, 0)) is None
    b.all_probabilities()
    assert b.get_index(ket(1, 1, 0)) == 1


@pytest.mark.parametrize("cls", FILTERED)
def test_get_states_follows_a_new_photon_count(cls):
    b = cls()
    b.set_unitary(np.eye(2))
    b.set_input_state(ket(1, 0))
    assert len(b.get_states()) == 2
    b.set_input_state(ket(2, 1))
    assert [tuple(s) for s in b.get_states()] == [(3, 0), (2, 1), (1, 2), (0, 3)]
    assert b.get_index(ket(1, 2)) == 2


@pytest.mark.parametrize("cls", [cz.SLOS, *FILTERED])
def test_output_factorial_overflow_leaves_nothing_cached(cls):
    b = cls()
    b.set_unitary(np.eye(2))
    b.set_input_state(ket(86, 85))  # finite for the input, not for the output |171,0>
    for _ in range(2):
        with pytest.raises(OverflowError, match=r"overflow error in FockState::prodnfact\(\)"):
            b.all_amplitudes()


# --- masks --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FILTERED)
def test_a_filter_that_keeps_nothing_gives_empty_results(cls):
    b = cls()
    b.set_unitary(beam_splitter())
    b.set_input_state(ket(1, 1))
    b.set_mask(cz.FSMask(2, 2, ["3*"]))
    assert b.all_amplitudes() == []
    assert b.all_probabilities() == []
    assert list(b.get_states()) == []
    assert len(b.distribution()) == 0


@pytest.mark.parametrize(
    ("cls", "expected"),
    [
        pytest.param(cz.SLOS_V2, [], id="SLOS_V2-applies-the-filter"),
        pytest.param(cz.SLOS_V3, [1.0], id="SLOS_V3-ignores-the-filter"),
    ],
)
def test_vacuum_under_a_rejecting_filter(cls, expected):
    b = cls()
    b.set_unitary(np.eye(3))
    b.set_input_state(ket(0, 0, 0))
    b.set_mask(cz.FSMask(3, 0, ["1**"]))
    assert b.all_amplitudes() == expected
    assert len(b.get_states()) == len(expected)
    assert len(b.distribution()) == len(expected)


def test_slos_v3_vacuum_reads_no_matrix():
    b = cz.SLOS_V3()
    assert b.all_amplitudes() == [1.0]
    assert [list(s) for s in b.get_states()] == [[]]
    b.set_unitary(np.eye(3))
    assert b.all_amplitudes() == [1.0]
    assert [list(s) for s in b.get_states()] == [[0, 0, 0]]


@pytest.mark.parametrize("cls", FILTERED)
def test_kept_amplitudes_equal_the_unfiltered_ones(cls):
    u = haar_unitary(5, 2)
    full = cz.SLOS()
    full.set_unitary(u)
    full.set_input_state(ket(1, 1, 1, 0, 0))
    b = cls()
    b.set_unitary(u)
    b.set_input_state(ket(1, 1, 1, 0, 0))
    b.set_mask(cz.FSMask(5, 3, ["00***"]))
    everything = dict(zip((tuple(s) for s in cz.FSArray(5, 3)), full.all_amplitudes()))
    kept = b.get_states()
    assert len(kept) == 10
    assert b.all_amplitudes() == pytest.approx([everything[tuple(s)] for s in kept], abs=1e-13)


@pytest.mark.parametrize("cls", FILTERED)
def test_copies_carry_the_filter_and_the_results(cls):
    u = haar_unitary(3, 4)
    b = cls()
    b.set_unitary(u)
    b.set_input_state(ket(1, 1, 0))
    b.set_mask(cz.FSMask(3, 2, ["1**"]))
    expected = b.all_amplitudes()
    for c in (b.__copy__(), b.__deepcopy__({})):
        assert c.get_index(ket(1, 0, 1)) == b.get_index(ket(1, 0, 1)) == 1
        assert c.all_amplitudes() == expected
        c.set_mask(None)
        assert len(c.all_amplitudes()) == 6
        assert b.all_amplitudes() == expected


# --- post-selection and the one filter slot -----------------------------------------------------------------


POST_SELECT_CASES = [
    pytest.param("[0] == 1", (1, 2, 0), id="one-in-first"),
    pytest.param("[0,1] == 2 & [2] < 1", (1, 1, 1), id="sum-and-bound"),
    pytest.param("[1] == 3 | [2] > 0", (1, 1, 1), id="or"),
    pytest.param("[0] == 5", (1, 1, 0), id="keeps-nothing"),
    pytest.param("", (1, 1, 0), id="no-condition"),
]


@pytest.mark.parametrize("cls", FILTERED)
@pytest.mark.parametrize("flag", [False, True])
@pytest.mark.parametrize(("expression", "state"), POST_SELECT_CASES)
def test_post_selected_amplitudes_match_the_oracle(cls, flag, expression, state):
    u = haar_unitary(3, 17)
    p = cz.PostSelect(expression)
    expected_states, expected = outputs(u, state, lambda t: p(cz.FockState(list(t))))
    b = cls()
    b.set_backward(flag)
    b.set_unitary(u)
    b.set_input_state(cz.FockState(list(state)))
    b.set_post_select(p)
    assert [tuple(s) for s in b.get_states()] == expected_states
    assert b.all_amplitudes() == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("cls", FILTERED)
def test_one_filter_slot(cls):
    b = cls()
    b.set_unitary(np.eye(3))
    b.set_input_state(ket(1, 1, 0))
    b.set_post_select(cz.PostSelect("[0] == 1"))
    assert len(b.get_states()) == 2
    b.set_mask(None)  # clears the post-selection too
    assert len(b.get_states()) == 6
    b.set_mask(cz.FSMask(3, 2, ["0**"]))
    b.set_post_select(cz.PostSelect("[2] == 1"))  # replaces the mask
    assert [tuple(s) for s in b.get_states()] == [(1, 0, 1), (0, 1, 1)]
    b.set_mask(cz.FSMask(3, 2, ["0**"]))  # replaces the post-selection
    assert [tuple(s) for s in b.get_states()] == [(0, 2, 0), (0, 1, 1), (0, 0, 2)]
    b.set_post_select(None)
    assert len(b.all_amplitudes()) == 6


@pytest.mark.parametrize("cls", FILTERED)
def test_the_back_end_keeps_its_own_post_select(cls):
    p = cz.PostSelect("[0] == 1")
    b = cls()
    b.set_unitary(np.eye(3))
    b.set_input_state(ket(1, 1, 0))
    b.set_post_select(p)
    p.clear()
    assert len(b.all_amplitudes()) == 2


@pytest.mark.parametrize("cls", FILTERED)
def test_setters_without_argument_raise_type_error(cls):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls().set_post_select()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls().set_post_select("[0] == 1")


@pytest.mark.parametrize("cls", FILTERED)
def test_post_select_naming_a_mode_the_space_lacks(cls):
    b = cls()
    b.set_unitary(np.eye(2))
    b.set_input_state(ket(1, 0))
    b.set_post_select(cz.PostSelect("[3] == 0"))
    with pytest.raises(ValueError):
        b.all_amplitudes()
    with pytest.raises(ValueError):
        b.all_amplitudes()


# --- kernel directions --------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FILTERED)
@pytest.mark.parametrize("flag", [1, None, True, False, 0.0])
def test_set_backward_takes_numbers_and_none(cls, flag):
    u = haar_unitary(4, 21)
    b = cls()
    b.set_unitary(u)
    b.set_input_state(ket(2, 1, 0, 1))
    b.set_backward(flag)
    assert b.all_amplitudes() == pytest.approx(outputs(u, (2, 1, 0, 1))[1], abs=1e-12)


@pytest.mark.parametrize("cls", FILTERED)
def test_set_backward_refuses_a_list(cls):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls().set_backward([1])


@pytest.mark.parametrize("cls", FILTERED)
def test_directions_agree_within_rounding(cls):
    u = haar_unitary(5, 8)
    mask = cz.FSMask(5, 4, ["1***0", "*2***"])
    results = []
    for flag in (False, True):
        b = cls()
        b.set_backward(flag)
        b.set_unitary(u)
        b.set_input_state(ket(1, 1, 2, 0, 0))
        b.set_mask(mask)
        results.append(b.all_amplitudes())
    assert len(results[0]) > 0
    assert results[1] == pytest.approx(results[0], abs=1e-12)
