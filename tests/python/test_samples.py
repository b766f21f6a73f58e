import copy
import gc

import numpy as np
import pytest

import corvalith as cz

F = cz.FockState


# --- BSCount ------------------------------------------------------------------------------------------------


def test_reading_an_absent_state_counts_it_as_zero():
    c = cz.BSCount()
    assert c[F([1, 0])] == 0
    assert len(c) == 1 and str(c) == "{\n  |1,0>: 0\n}"
    assert c != cz.BSCount()


def test_add_and_total():
    c = cz.BSCount()
    c.add(F([1, 0]), 0)
    assert len(c) == 0 and c.total() == 0
    c.add(F([1, 0]), 2)
    c.add(fs=F([1, 0]), value=2)
    c.add(F([0, 1]), 5)
    assert (c[F([1, 0])], c.total(), len(c)) == (4, 9, 2)
    c[F([0, 1])] = 0
    assert c.total() == 4 and len(c) == 2


@pytest.mark.parametrize(
    ("call", "error"),
    [
        pytest.param(lambda c: c.add(F([1]), -1), TypeError, id="add-negative"),
        pytest.param(lambda c: c.add(F([1]), 1.0), TypeError, id="add-float"),
        pytest.param(lambda c: c.add([1], 1), TypeError, id="add-list-key"),
        pytest.param(lambda c: c.__setitem__(F([1]), 2**64), TypeError, id="set-too-large"),
        pytest.param(lambda c: c["|1>"], TypeError, id="get-string-key"),
        pytest.param(lambda c: c.__delitem__(F([7])), KeyError, id="delete-absent"),
    ],
)
def test_count_errors(call, error):
    c = cz.BSCount({F([1]): 1})
    with pytest.raises(error):
        call(c)
    assert c == cz.BSCount({F([1]): 1})


def test_dict_constructor():
    c = cz.BSCount({F([1, 0]): 3, F([0, 1]): 0})
    assert (len(c), c[F([1, 0])], c[F([0, 1])]) == (2, 3, 0)
    assert dict(c.items()) == {F([1, 0]): 3, F([0, 1]): 0}
    assert cz.BSCount(bscount={F([1]): 1}) == cz.BSCount({F([1]): 1})


@pytest.mark.parametrize(
    ("items", "error", "message"),
    [
        pytest.param({F([1]): 1.0}, TypeError, r"^BSCount: the count of \|1> must be an integer, not float$",
                     id="float-count"),
        pytest.param({F([1]): -1}, ValueError, r"^BSCount: the count of \|1> must be from 0 to 2\*\*64-1, not -1$",
                     id="negative-count"),
        pytest.param({F([1]): 2**64}, ValueError, r"must be from 0 to 2\*\*64-1, not 18446744073709551616$",
                     id="count-too-large"),
        pytest.param({"|1>": 1}, TypeError, "^BSCount keys must be FockState, not str$", id="string-key"),
    ],
)
def test_dict_constructor_refuses(items, error, message):
    with pytest.raises(error, match=message):
        cz.BSCount(items)


def test_dict_constructor_takes_integer_likes():
    assert cz.BSCount({F([1]): np.uint64(2**64 - 1)})[F([1])] == 2**64 - 1


def test_equality_ignores_insertion_order_and_other_types():
    a = cz.BSCount({F([1, 0]): 1, F([0, 1]): 2, F([5, 4]): 3})
    b = cz.BSCount({F([5, 4]): 3, F([0, 1]): 2, F([1, 0]): 1})
    assert a == b and not a != b
    assert a != {F([1, 0]): 1, F([0, 1]): 2, F([5, 4]): 3}
    b.add(F([1, 0]), 1)
    assert a != b


def test_text_forms():
    assert str(cz.BSCount()) == "{\n}"
    c = cz.BSCount({F([1, 0]): 3, F([0, 2]): 1})
    lines = str(c).split("\n")
    assert lines[0] == "{" and lines[-1] == "}"
    assert sorted(lines[1:-1]) == ["  |0,2>: 1", "  |1,0>: 3"]
    assert repr(cz.BSCount({F([1, 0]): 3})) == "BSCount{|1,0>: 3}"


def test_copies_are_independent():
    c = cz.BSCount({F([1]): 1})
    for other in (cz.BSCount(c), copy.copy(c), copy.deepcopy(c)):
        assert other == c and other is not c
        other.add(F([1]), 1)
        assert c[F([1])] == 1


@pytest.mark.parametrize(
    "walk",
    [
        pytest.param(lambda c: list(c), id="iter"),
        pytest.param(lambda c: list(c.keys()), id="keys"),
        pytest.param(lambda c: [k for k, _ in c.items()], id="items"),
    ],
)
def test_iteration_survives_changes_to_the_count(walk):
    c = cz.BSCount({F([k, 0, 9]): k for k in range(1, 6)})
    seen = walk(c)
    for state in seen:
        del c[state]
    for k in range(200):
        c.add(F([0, k, 0]), 1)  # grows and rehashes the map, reusing the freed entries
    gc.collect()
    assert sorted(map(str, seen)) == [f"|{k},0,9>" for k in range(1, 6)]


def test_views():
    c = cz.BSCount({F([1, 0]): 3, F([0, 1]): 4})
    keys, values, items = c.keys(), c.values(), c.items()
    assert (len(keys), F([1, 0]) in keys, F([2, 0]) in keys, "x" in keys) == (2, True, False, False)
    assert sorted(values) == [3, 4] and dict(items) == {F([1, 0]): 3, F([0, 1]): 4}
    c.add(F([2, 0]), 1)
    assert len(keys) == 3 and F([2, 0]) in keys
    it = iter(c)
    del c[F([1, 0])]
    c[F([0, 2])] = 1
    assert len(list(it)) == 3


# --- BSSamples ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("states", "text"),
    [
        pytest.param([], "[  ]", id="empty"),
        pytest.param([F([1, 0, 0])], "[ |1,0,0> ]", id="one"),
        pytest.param([F([k]) for k in range(11)], "[ " + ", ".join(f"|{k}>" for k in range(11)) + " ]", id="eleven"),
        pytest.param(
            [F([k]) for k in range(12)],
            "[ " + ", ".join(f"|{k}>" for k in range(11)) + ", ... (size=12) ]",
            id="twelve",
        ),
    ],
)
def test_samples_text(states, text):
    assert str(cz.BSSamples(states)) == text


def test_samples_behave_like_a_list():
    s = cz.BSSamples([F([1, 0]), F([0, 1])])
    s.append(F([1, 0]))
    assert (len(s), s.count(F([1, 0])), s[-1], list(s[::2])) == (3, 2, F([1, 0]), [F([1, 0]), F([1, 0])])
    assert repr(s) == "BSSamples[|1,0>, |0,1>, |1,0>]"
    assert s != [F([1, 0]), F([0, 1]), F([1, 0])]
    assert s == cz.BSSamples(s) and s is not cz.BSSamples(s)
    with pytest.raises(IndexError):
        s[3]


def test_in_place_addition():
    s = cz.BSSamples([F([1])])
    t = s
    s += cz.BSSamples([F([2])])
    s += [F([3])]
    assert s is t and list(s) == [F([1]), F([2]), F([3])]
    s += s
    assert list(s) == [F([1]), F([2]), F([3])] * 2
    with pytest.raises(TypeError):
        s += (F([4]),)


def test_in_place_addition_of_a_bad_list_keeps_what_came_before():
    s = cz.BSSamples()
    with pytest.raises(TypeError, match="^BSSamples items must be FockState, not int$"):
        s += [F([1]), 3]
    assert list(s) == [F([1])]


def test_deep_copy_is_independent():
    s = cz.BSSamples([F([1]), F([5, 4])])
    d = copy.deepcopy(s)
    assert d == s and d is not s
    d.append(F([2]))
    assert len(s) == 2


def test_items_stay_valid_after_the_list_changes():
    s = cz.BSSamples([F([5, 4]), F([1])])
    first = s[0]
    it = iter(s)
    assert next(it) == F([5, 4])
    s.clear()
    s.extend([F([k]) for k in range(100)])  # reallocates the storage
    gc.collect()
    assert first == F([5, 4]) and str(first) == "|5,4>"
    assert next(it) == F([1])  # position 1 of the list as it is now


def test_self_extension_copies_first():
    s = cz.BSSamples()
    s.append(F([1, 0]))
    s.append(F([0, 1]))
    s.extend(s)
    assert list(s) == [F([1, 0]), F([0, 1]), F([1, 0]), F([0, 1])]
    s += s
    assert len(s) == 8 and list(s)[4:] == list(s)[:4]


@pytest.mark.parametrize(("build", "error", "message"), [
    pytest.param(lambda: cz.BSSamples("abc"), TypeError, "^BSSamples items must be FockState, not str$", id="text"),
    pytest.param(lambda: cz.BSSamples([F([1]), 2]), TypeError, "^BSSamples items must be FockState, not int$",
                 id="list-with-int"),
    pytest.param(lambda: cz.BSCount({F([1]): -3}), ValueError, r"^BSCount: the count of \|1> must be from 0 to",
                 id="negative-count"),
])
def test_containers_name_what_they_refuse(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_extend_keeps_nothing_of_a_refused_iterable():
    s = cz.BSSamples([F([1])])
    with pytest.raises(TypeError, match="not int"):
        s.extend(iter([F([2]), 3]))
    assert list(s) == [F([1])]
