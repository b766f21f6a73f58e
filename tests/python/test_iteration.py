"""Every iterator of the module follows Python's iterator protocol the same way: it is its own iterator, ends
cleanly (and stays ended), raises StopIteration from an explicit __next__() call, and serves Python subclasses of
its container too."""
import pytest

import corvalith as cz

F = cz.FockState


def _vector():
    return cz.StateVector([1, 0]) * 3 + cz.StateVector([0, 1]) * 4j


def _samples():
    samples = cz.BSSamples()
    samples.append(F([1, 0]))
    samples.append(F([0, 1]))
    return samples


def _count():
    return cz.BSCount({F([1, 0]): 2, F([0, 1]): 5})


# (container factory, how to iterate it, the items expected in any order)
CASES = [
    pytest.param(lambda: F([1, 0, 2]), iter, [1, 0, 2], id="FockState"),
    pytest.param(lambda: F(0), iter, [], id="FockState-no-mode"),
    pytest.param(lambda: cz.NoisyFockState("|{0},0,{0}{1}>"), iter, [1, 0, 2], id="NoisyFockState"),
    pytest.param(lambda: cz.AnnotatedFockState("|{a:1},0,{b:2}{b:2}>"), iter, [1, 0, 2], id="AnnotatedFockState"),
    pytest.param(lambda: cz.StateVector([1, 0]) * 2, iter, [(F([1, 0]), 1)], id="StateVector"),
    pytest.param(_vector, lambda v: v.unnormalized_iterator(), [(F([1, 0]), 3), (F([0, 1]), 4j)],
                 id="StateVector-unnormalized"),
    pytest.param(_vector, lambda v: v.keys(), [F([1, 0]), F([0, 1])], id="StateVector-keys"),
    pytest.param(lambda: cz.FSArray(2, 2), iter, [F([2, 0]), F([1, 1]), F([0, 2])], id="FSArray"),
    pytest.param(lambda: cz.FSArray(2, 2, cz.FSMask(2, 2, ["0*"])), iter, [F([0, 2])], id="FSArray-masked"),
    pytest.param(_samples, iter, [F([1, 0]), F([0, 1])], id="BSSamples"),
    pytest.param(cz.BSSamples, iter, [], id="BSSamples-empty"),
    pytest.param(_count, lambda c: iter(c.items()), [(F([1, 0]), 2), (F([0, 1]), 5)], id="BSCount-items"),
    pytest.param(lambda: cz.Annotation("x:1,y:2j"), iter, [("x", 1), ("y", 2j)], id="Annotation"),
]


@pytest.mark.parametrize(("make", "iterate", "expected"), CASES)
def test_iterators_follow_the_protocol(make, iterate, expected):
    container = make()
    it = iterate(container)
    assert iter(it) is it
    items = []
    for item in it:
        items.append(item)
    assert sorted(items, key=str) == sorted(expected, key=str)  # BSCount has no fixed order
    for _ in range(2):  # an ended iterator stays ended
        assert next(it, "end") == "end"
        with pytest.raises(StopIteration):
            it.__next__()
    assert list(iterate(container)) == items


@pytest.mark.parametrize(("base", "args", "expected"), [
    pytest.param(F, ([2, 0, 1],), [2, 0, 1], id="FockState"),
    pytest.param(cz.NoisyFockState, ("|{0},{1}>",), [1, 1], id="NoisyFockState"),
    pytest.param(cz.AnnotatedFockState, ("|{a:1},0>",), [1, 0], id="AnnotatedFockState"),
    pytest.param(cz.StateVector, ([1, 0],), [(F([1, 0]), 1)], id="StateVector"),
    pytest.param(cz.FSArray, (1, 2), [F([2])], id="FSArray"),
    pytest.param(cz.Annotation, ("a:1",), [("a", 1)], id="Annotation"),
])
def test_subclasses_iterate_as_their_base(base, args, expected):
    derived = type("Derived", (base,), {})
    assert list(derived(*args)) == expected
    overriding = type("Overriding", (base,), {"__iter__": lambda self: iter(["own"])})
    assert list(overriding(*args)) == ["own"]


def test_errors_of_a_step_reach_python():
    vector = _vector()
    it = iter(vector)
    next(it)
    vector += cz.StateVector([2, 0])
    with pytest.raises(RuntimeError, match="StateVector changed during iteration"):
        next(it)


def test_iterators_keep_their_container_alive():
    its = [iter(F([1, 2])), iter(cz.FSArray(2, 1)), iter(_samples()), iter(cz.Annotation("a:1")), iter(_vector())]
    assert [len(list(it)) for it in its] == [2, 2, 2, 1, 2]
