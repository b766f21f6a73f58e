"""SLOS's own behaviour and all_prob_normalize_output; the shared oracle table is in test_strong_backends.py."""
import math

import numpy as np
import pytest

import corvalith as cz


@pytest.mark.parametrize("name", ["set_post_select", "set_backward", "get_index", "get_states", "clone"])
def test_slos_offers_only_the_interface_methods(name):
    assert not hasattr(cz.SLOS(), name)


@pytest.mark.parametrize(
    ("conditions", "expected"),
    [
        pytest.param(["1**"], [], id="rejected"),
        pytest.param(["0**"], [1.0], id="kept"),
    ],
)
def test_vacuum_under_a_mask(conditions, expected):
    b = cz.SLOS()
    b.set_unitary(np.eye(3))
    b.set_input_state(cz.FockState([0, 0, 0]))
    b.set_mask(cz.FSMask(3, 0, conditions))
    assert b.all_amplitudes() == expected
    assert b.all_probabilities() == expected
    assert len(b.distribution()) == len(expected)


def test_vacuum_reads_no_matrix():
    b = cz.SLOS()
    b.set_unitary(np.ones((2, 3)))
    b.set_input_state(cz.FockState([0, 0]))
    assert b.all_amplitudes() == [1.0]


def test_set_input_state_with_the_same_state_recomputes_the_same_values():
    b = cz.SLOS()
    b.set_unitary(np.array([[0.6, 0.8], [0.8, -0.6]]))
    b.set_input_state(cz.FockState([1, 1]))
    first = b.all_amplitudes()
    b.set_input_state(cz.FockState([1, 1]))
    assert b.all_amplitudes() == first


@pytest.mark.parametrize(
    "c",
    [
        pytest.param(np.ones(4), id="1d"),
        pytest.param(np.ones((4, 1)), id="column"),
    ],
)
def test_normalize_output_scales_in_place(c):
    assert cz.all_prob_normalize_output(c, cz.FSArray(2, 3)) is None
    assert c.ravel().tolist() == [6.0, 2.0, 2.0, 6.0]


def test_normalize_output_shorter_vector_scales_its_entries():
    c = np.array([0.5, 0.5, 0.5])
    cz.all_prob_normalize_output(c, cz.FSArray(2, 3))
    assert c.tolist() == [3.0, 1.0, 1.0]


def test_normalize_output_short_vector_over_a_huge_array():
    # 40 modes and 20 photons hold about 9e15 states: only the first three are read.
    c = np.ones(3)
    cz.all_prob_normalize_output(c, cz.FSArray(40, 20))
    assert c.tolist() == [math.factorial(20), math.factorial(19), math.factorial(19)]


@pytest.mark.parametrize(
    ("c", "fsa", "error", "message"),
    [
        pytest.param(np.ones(5), cz.FSArray(2, 3), IndexError, "index too large", id="longer"),
        pytest.param(np.ones(1), cz.FSArray(1, 171), OverflowError, r"overflow error in FockState::prodnfact\(\)",
                     id="factorial-overflow"),
        pytest.param(np.ones(4, dtype=np.float32), cz.FSArray(2, 3), TypeError, "incompatible", id="float32"),
        pytest.param([1.0] * 4, cz.FSArray(2, 3), TypeError, "incompatible", id="list"),
        pytest.param(np.ones((4, 2)), cz.FSArray(2, 3), TypeError, "incompatible", id="two-columns"),
        pytest.param(np.ones(8)[::2], cz.FSArray(2, 3), TypeError, "incompatible", id="strided"),
        pytest.param(np.ones(4), None, TypeError, "incompatible", id="no-array"),
    ],
)
def test_normalize_output_failures_leave_c_unchanged(c, fsa, error, message):
    before = np.array(c, dtype=float)
    with pytest.raises(error, match=message):
        cz.all_prob_normalize_output(c, fsa)
    assert np.array_equal(np.asarray(c, dtype=float), before)


def test_normalize_output_refuses_a_read_only_array():
    c = np.ones(4)
    c.flags.writeable = False
    with pytest.raises(TypeError, match="incompatible"):
        cz.all_prob_normalize_output(c, cz.FSArray(2, 3))
    assert c.tolist() == [1.0] * 4
