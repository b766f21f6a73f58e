"""Objects the module hands out in bulk (samples, the items of sample lists and counts) are new objects of their
exact class, one per item even when the items are equal, independent of where they came from; an in-place
operator on one of them changes and returns that very object."""
import collections
import copy
import gc
import operator
import sys
import weakref

import pytest

import corvalith as cz

F, N, SV = cz.FockState, cz.NoisyFockState, cz.StateVector
INPUT = F([1, 1, 0])


def _sampler():
    return cz.Source(emission_probability=1.0, indistinguishability=0.5).create_sampler(INPUT)


def _samples():
    return cz.BSSamples([F([1, 0]), F([1, 0])])


def _count():
    return cz.BSCount({F([1, 0]): 2, F([0, 1]): 3})


def _count_state(c):
    return sorted((str(k), v) for k, v in c.items())


# (source, what it hands out (two items), their class, an in-place operation and its operand, the source's state)
CASES = [
    pytest.param(lambda: cz.SVDistribution(SV(F([1, 0]))), lambda d: d.sample(2), SV, operator.iadd,
                 SV(F([0, 1])), str, id="SVDistribution.sample-iadd"),
    pytest.param(lambda: cz.SVDistribution(SV(F([1, 0]))), lambda d: d.sample(2), SV, operator.imul, F([1]), str,
                 id="SVDistribution.sample-imul"),
    pytest.param(lambda: cz.SVDistribution(SV(F([1, 0]))), lambda d: d.sample(2), SV, operator.isub,
                 SV(F([0, 1])), str, id="SVDistribution.sample-isub"),
    pytest.param(_sampler, lambda s: s.generate_separated_samples(2), cz.BSSamples, operator.iadd,
                 cz.BSSamples([F([0, 0, 1])]), lambda s: None, id="generate_separated_samples-iadd"),
    pytest.param(_sampler, lambda s: s.generate_separated_samples(2), cz.BSSamples, operator.iadd, [F([0, 0, 1])],
                 lambda s: None, id="generate_separated_samples-iadd-list"),
    pytest.param(_sampler, lambda s: s.generate_samples(2), N, operator.imul, F([1]), lambda s: None,
                 id="generate_samples-imul"),
    pytest.param(_sampler, lambda s: s.generate_samples(2), N, operator.imul, N("|{1}>"), lambda s: None,
                 id="generate_samples-imul-noisy"),
    pytest.param(lambda: SV(F([1, 0])), lambda v: v.samples(2), F, operator.imul, F([1]), str,
                 id="StateVector.samples-plain"),
    pytest.param(lambda: SV(N("|{0},{1}>")), lambda v: v.samples(2), N, operator.imul, N("|{2}>"), str,
                 id="StateVector.samples-noisy"),
    pytest.param(_samples, list, F, operator.imul, F([1]), str, id="BSSamples-iteration"),
    pytest.param(_samples, lambda s: [s[0], s[-1]], F, operator.imul, F([1]), str, id="BSSamples-index"),
    pytest.param(_count, lambda c: list(c.keys()), F, operator.imul, F([1]), _count_state, id="BSCount-keys"),
    pytest.param(_count, lambda c: [k for k, _ in c.items()], F, operator.imul, F([1]), _count_state,
                 id="BSCount-items"),
]


@pytest.mark.parametrize(("source", "hand_out", "cls", "operation", "operand", "state"), CASES)
def test_items_are_independent_objects_changed_in_place(source, hand_out, cls, operation, operand, state):
    container = source()
    before = state(container)
    first, second = hand_out(container)
    assert type(first) is cls and type(second) is cls
    assert first is not second
    expected = operation(copy.copy(first), operand)  # a copy made by the class's own constructor
    changed = operation(first, operand)
    assert changed is first
    assert str(first) == str(expected)
    assert state(container) == before


@pytest.mark.parametrize(("source", "hand_out", "cls"), [
    pytest.param(lambda: cz.SVDistribution(SV(F([1, 0])) + SV(F([0, 1]))), lambda d: d.sample(50), SV,
                 id="SVDistribution.sample"),
    pytest.param(lambda: SV(F([1, 0])) + SV(N("|{0},{1}>")) + SV(cz.AnnotatedFockState("|{a:1},0>")),
                 lambda v: v.samples(50), None, id="StateVector.samples"),
    pytest.param(_sampler, lambda s: s.generate_separated_samples(50), cz.BSSamples,
                 id="generate_separated_samples"),
    pytest.param(_sampler, lambda s: s.generate_samples(50), N, id="generate_samples"),
    pytest.param(lambda: cz.BSSamples([F([1, 0])] * 50), list, F, id="BSSamples-iteration"),
])
def test_items_outlive_their_source_and_behave_as_made_objects(source, hand_out, cls):
    container = source()
    items = hand_out(container)
    texts = [str(x) for x in items]
    del container
    gc.collect()
    assert [str(x) for x in items] == texts
    assert len({id(x) for x in items}) == len(items)
    for x in items:
        assert x == copy.deepcopy(x)
    if cls is not cz.BSSamples:  # the list classes are not hashable
        assert len({x: None for x in items}) == len(set(texts))


BULK = [
    pytest.param(lambda: cz.SVDistribution(SV(F([1, 0])) + SV(N("|{0},{1}>"))), lambda d: d.sample(20),
                 id="SVDistribution.sample"),
    pytest.param(lambda: cz.SVDistribution(SV(N("|{0}{1}{2}{3}{4},{5}{6}{7}{8}>"))), lambda d: d.sample(20),
                 id="SVDistribution.sample-nine-photons"),
    pytest.param(lambda: SV(F([1, 0])) + SV(N("|{0},{1}>")) + SV(cz.AnnotatedFockState("|{a:1},0>")),
                 lambda v: v.samples(20), id="StateVector.samples"),
    pytest.param(_sampler, lambda s: s.generate_separated_samples(20), id="generate_separated_samples"),
    pytest.param(_sampler, lambda s: s.generate_samples(20), id="generate_samples"),
    pytest.param(lambda: cz.BSSamples([F([1, 0])] * 20), list, id="BSSamples-iteration"),
]


@pytest.mark.parametrize(("source", "hand_out"), BULK)
def test_items_are_weakly_referenced_until_freed(source, hand_out):
    items = hand_out(source())
    freed = []
    refs = [weakref.ref(x, freed.append) for x in items]
    assert all(r() is x for r, x in zip(refs, items))
    del items
    gc.collect()
    assert all(r() is None for r in refs)
    assert len(freed) == len(refs)


@pytest.mark.parametrize(("source", "hand_out"), BULK)
def test_items_hold_their_class_until_freed(source, hand_out):
    items = hand_out(source())
    per_class = collections.Counter(type(x) for x in items)
    gc.collect()
    held = [sys.getrefcount(cls) for cls in per_class]
    del items
    gc.collect()
    left = [sys.getrefcount(cls) for cls in per_class]
    assert [h - l for h, l in zip(held, left)] == list(per_class.values())


@pytest.mark.parametrize(("cls", "args"), [
    pytest.param(SV, (F([1, 0]),), id="StateVector"),
    pytest.param(F, ([1, 0],), id="FockState"),
    pytest.param(N, ("|{0},{1}>",), id="NoisyFockState"),
    pytest.param(cz.BSSamples, ([F([1])],), id="BSSamples"),
])
def test_subclass_objects_live_and_die_beside_bulk_items(cls, args):
    sub = type("Sub", (cls,), {})
    obj = sub(*args)
    obj.note = "kept"  # a Python subclass has an instance dictionary
    ref = weakref.ref(obj)
    assert str(obj) == str(cls(*args)) and obj.note == "kept"
    del obj
    gc.collect()
    assert ref() is None
