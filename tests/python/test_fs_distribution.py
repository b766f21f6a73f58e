import bisect
import copy
import itertools
import math

import numpy as np
import pytest

import corvalith as cz

F = cz.FockState
D = cz.FSDistribution
FN = cz.FSFunction


# --- a dict-of-tuples reference -----------------------------------------------------------------------------


def as_dict(container):
    """The entries in map order, keys as tuples of counts."""
    return [(tuple(k), v) for k, v in container.items()]


def ref_pair(a, b, merge, threshold):
    out = {}
    for ka, va in a.items():
        for kb, vb in b.items():
            w = va * vb
            if not abs(w) >= threshold:
                continue
            if merge:
                key = tuple(x + y for x, y in zip(ka, kb))
                out[key] = out.get(key, 0.0) + w
            else:
                out[ka + kb] = w
    return out


def ref_list(ops, merge, threshold):
    """The pruned list product: bounds from each operand's largest |v|, tested against |w'|."""
    n = len(ops)
    if n == 0 or any(not op or max(abs(v) for v in op.values()) == 0 for op in ops):
        return {}
    bounds = [threshold] * n
    for k in range(1, n):
        bounds[k] = bounds[k - 1] / max(abs(v) for v in ops[n - k].values())
    out = {}

    def visit(i, key, w):
        for k, v in ops[i].items():
            w2 = w * v
            if not bounds[n - 1 - i] <= abs(w2):
                continue
            combined = tuple(x + y for x, y in zip(key, k)) if merge else key + k
            if i + 1 == n:
                if merge:
                    out[combined] = out.get(combined, 0.0) + w2
                else:
                    out[combined] = w2
            else:
                visit(i + 1, combined, w2)

    visit(0, (0,) * len(next(iter(ops[0]))) if merge else (), 1.0)
    return out


def plain_sum(values):
    total = 0.0  # left to right: sum() compensates its rounding since Python 3.12
    for v in values:
        total += v
    return total


def ref_normalised(values):
    kept = {k: v for k, v in values.items() if v > 0}
    total = plain_sum(kept.values())
    return kept if total == 1.0 else {k: v / total for k, v in kept.items()}


def random_values(rng, m, size, signed):
    out = {}
    while len(out) < size:
        key = tuple(int(x) for x in rng.integers(0, 3, size=m))
        out[key] = float(rng.uniform(-1, 1) if signed else rng.uniform(0.01, 1))
    return out


def to_function(values):
    return FN({F(list(k)): v for k, v in values.items()})


def to_distribution(values):
    return D({F(list(k)): v for k, v in values.items()})


def emptied():
    d = D(F([1, 0]))
    d.move_to_function()
    return d


# --- products -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["function", "distribution"])
@pytest.mark.parametrize("product", ["pair", "pair-merge", "list", "list-merge", "power"])
@pytest.mark.parametrize("threshold", [0.0, 0.02, 0.3])
def test_products_match_the_reference(rng, kind, product, threshold):
    signed = kind == "function"
    make = to_function if signed else to_distribution
    cls = FN if signed else D
    merge = product.endswith("merge")
    objs = [make(random_values(rng, 2, 3, signed)) for _ in range(3)]
    ops = [dict(as_dict(o)) for o in objs]  # the values as stored
    if product.startswith("pair"):
        expected = ref_pair(ops[0], ops[1], merge, threshold)
        call = lambda: cls.tensor_product(objs[0], objs[1], merge, threshold)  # noqa: E731
    elif product.startswith("list"):
        expected = ref_list(ops, merge, threshold)
        call = lambda: cls.list_tensor_product(objs, merge, threshold)  # noqa: E731
    else:
        expected = ref_list([ops[0]] * 3, False, 0.0)
        call = lambda: objs[0] ** 3  # noqa: E731
    if not signed:
        if not any(v > 0 for v in expected.values()):
            with pytest.raises(RuntimeError, match="Unable to normalize an empty distribution"):
                call()
            return
        expected = ref_normalised(expected)
    assert as_dict(call()) == list(expected.items())


def test_operators_match_the_named_products(rng):
    a, b = (ref_normalised(random_values(rng, 2, 4, False)) for _ in range(2))
    da, db = to_distribution(a), to_distribution(b)
    assert da * db == D.tensor_product(da, db)
    assert as_dict(da * F([1, 0, 2])) == [(k + (1, 0, 2), v) for k, v in a.items()]
    assert as_dict(F([1, 0, 2]) * da) == [((1, 0, 2) + k, v) for k, v in a.items()]
    f = da.to_function()
    assert f * db == f * db.to_function() and db * f == db.to_function() * f
    assert type(f * db) is FN and type(db * f) is FN
    assert as_dict(f * F([1])) == [(k + (1,), v) for k, v in a.items()]
    assert da ** 2 == D.list_tensor_product([da, da]) == da * da


def test_signed_list_products_test_magnitudes():
    f = FN({F([1]): 1.0, F([0]): -1.0})
    assert as_dict(f**2) == as_dict(f * f) == [((1, 1), 1.0), ((1, 0), -1.0), ((0, 1), -1.0), ((0, 0), 1.0)]
    assert as_dict(FN.list_tensor_product([FN({F([1]): 0.5}), FN({F([0]): 0.5, F([1]): -0.5})], False, 0.25)) == [
        ((1, 0), 0.25), ((1, 1), -0.25)]


def test_null_operands_give_the_empty_product_at_once():
    zero = FN({F([1]): 0.0, F([0]): 0.0})
    f = FN({F([1]): 2.0})
    assert len(FN.list_tensor_product([f, zero, f])) == 0
    assert len(FN.list_tensor_product([f, FN(), f], True)) == 0
    assert len(zero**3) == 0
    with pytest.raises(RuntimeError, match="Unable to normalize an empty distribution"):
        D.list_tensor_product([D(F([1])), emptied()])


def test_long_powers_return():
    d = D(F([0])) ** 200000
    assert d.m == 200000 and list(d.values()) == [1.0]
    assert as_dict(D(F([])) ** (2**63)) == [((), 1.0)]
    assert as_dict(FN({F([]): -1.0}) ** (2**63 + 1)) == [((), -1.0)]
    assert as_dict(FN({F([]): 0.5}) ** 3) == [((), 0.125)]
    for x in (D(F([0])), FN({F([1, 0]): 1.0})):
        with pytest.raises(ValueError, match="modes"):
            x ** (2**63)


def test_pruned_product_of_many_operands_reserves_little():
    # 100^20 products before pruning: the reservation is capped, and the walk cuts every small branch at once.
    wide = D({F([i, 99 - i]): 0.9 if i == 0 else 0.1 / 99 for i in range(100)})
    result = D.list_tensor_product([wide] * 20, prob_threshold=0.1)
    assert as_dict(result) == [((0, 99) * 20, 1.0)]


# --- construction and normalisation -------------------------------------------------------------------------


def test_construction_forms():
    a, b = F([1, 0]), F([0, 1])
    assert as_dict(D(a)) == [((1, 0), 1.0)]
    assert as_dict(D({a: -1.0, b: 3.0})) == [((0, 1), 1.0)]
    assert as_dict(D({a: 1, b: 3})) == [((1, 0), 0.25), ((0, 1), 0.75)]
    fsa = cz.FSArray(2, 1)
    assert as_dict(D(fsa, [0.5, 1.5])) == [((1, 0), 0.25), ((0, 1), 0.75)]
    assert as_dict(FN(fsa, [0.0, 0.0])) == [((1, 0), 0.0), ((0, 1), 0.0)]
    assert as_dict(FN(fsa, [float("nan"), 2.0])) == [((0, 1), 2.0)]
    assert as_dict(FN({a: 0.0, b: -2.0})) == [((1, 0), 0.0), ((0, 1), -2.0)]
    d = D({a: 1.0, b: 1.0})
    assert D(d) == d == copy.copy(d) == copy.deepcopy(d) == FN(d) == D(FN(d))
    assert FN(FN(d)) == d
    big = cz.FSArray(3, 10)  # states of more than 8 photons borrow the array's buffer
    stored = D(big, [1.0] * big.count())
    del big
    assert sorted(sum(s) for s in stored) == [10] * len(stored) and len(set(stored)) == len(stored)
    assert FN().m is None and len(FN()) == 0 and str(FN()) == "{\n}"


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_distributions_refuse_non_finite_values(bad):
    a, b = F([1, 0]), F([0, 1])
    for call in (lambda: D({a: 0.5, b: bad}), lambda: D(cz.FSArray(2, 1), [0.5, bad]),
                 lambda: FN({a: 0.5, b: bad}).to_distribution()):
        with pytest.raises(ValueError, match=r"\|0,1>"):
            call()
    with pytest.raises(ValueError, match="Number of modes is not consistent"):
        D({F([1]): bad, a: 1.0})  # the mode check comes first


def test_overflowing_sums_scale_first():
    assert as_dict(D({F([1]): 1e308, F([0]): 1e308})) == [((1,), 0.5), ((0,), 0.5)]
    f = FN({F([1]): 1.5e308, F([0]): 1.5e308})
    assert as_dict(f.to_distribution()) == [((1,), 0.5), ((0,), 0.5)]


# --- mapping, arithmetic, conversions -----------------------------------------------------------------------


def test_mapping_behaviour():
    a, b, c = F([1, 0]), F([0, 1]), F([1, 1, 0])
    d = D({a: 0.25, b: 0.75})
    assert d[a] == 0.25 and d[F([2, 0])] == 0.0 and len(d) == 2 and a in d and F([2, 0]) not in d
    assert list(d) == [a, b] and list(d.keys()) == [a, b] and list(d.values()) == [0.25, 0.75]
    assert d.m == 2
    f = FN()
    f[c] = 1.5
    f[c] = 0.0
    assert len(f) == 0
    f[a] = 2.0
    assert f[b] == 0.0 and len(f) == 1
    assert f.__delitem__(b) == 0 and f.__delitem__(a) == 1 and not f
    f[c] = 0.0
    assert not f
    assert not FN() and FN({a: 0.0})
    assert str(D(F([1, 0]))) == "{\n\t|1,0>: 1\n}"
    assert repr(d) == str(d) == "{\n\t|1,0>: 0.25\n\t|0,1>: 0.75\n}"


@pytest.mark.parametrize("cls", ["function", "distribution"])
def test_iteration_while_changing_raises(cls):
    f = FN({F([1, 0]): 1.0, F([0, 1]): 2.0})
    if cls == "function":
        it = iter(f)
        first = next(it)
        f[F([1, 1])] = 3.0
        with pytest.raises(RuntimeError, match="FSFunction changed during iteration"):
            next(it)
        values = f.values()
        next(values)
        f[F([1, 0])] = 5.0  # values only: the walk goes on
        assert next(values) == 2.0
    else:
        d = f.to_distribution()
        it = d.items()
        first, _ = next(it)
        d.move_to_function()
        with pytest.raises(RuntimeError, match="FSDistribution changed during iteration"):
            next(it)
    assert first == F([1, 0])  # yielded states are copies


def test_deleting_keeps_the_order_of_the_rest():
    f = FN({F([i]): float(i + 1) for i in range(20)})
    for i in range(0, 20, 2):
        del f[F([i])]
    f[F([40])] = 1.0
    assert [k[0] for k in f] == list(range(1, 20, 2)) + [40]
    assert all(f[F([i])] == i + 1 for i in range(1, 20, 2))


@pytest.mark.parametrize(("left", "right", "equal"), [
    pytest.param({(1, 0): 0.5}, {(1, 0): 0.5, (0, 1): 0.0}, True, id="zero-ignored"),
    pytest.param({}, {(1, 0): 0.0}, True, id="empty-vs-zero"),
    pytest.param({(1, 0): 0.5}, {(1, 0): 0.5000000000000001}, False, id="exact"),
    pytest.param({(1, 0): float("nan")}, {(1, 0): float("nan")}, False, id="nan"),
    pytest.param({(1, 0): 0.5, (0, 1): 0.25}, {(0, 1): 0.25, (1, 0): 0.5}, True, id="order"),
])
def test_equality(left, right, equal):
    a, b = to_function(left), to_function(right)
    assert (a == b) is equal and (a != b) is not equal
    assert (a == 1) is False and (a != 1) is True


def test_unhashable_and_operator_fallbacks():
    d, f = D(F([1])), FN({F([1]): 2.0})
    for x in (d, f):
        with pytest.raises(TypeError):
            hash(x)
    with pytest.raises(TypeError):
        d + d
    with pytest.raises(TypeError):
        f + d
    with pytest.raises(TypeError):
        f += 1
    g = f
    g *= 2
    assert g is f and f[F([1])] == 4.0
    g *= f  # no in-place product: a new object
    assert g is not f and f[F([1])] == 4.0 and g[F([1, 1])] == 16.0


def test_function_arithmetic():
    a, b = F([1, 0]), F([0, 1])
    f = FN({a: 1.0, b: -2.0})
    assert as_dict(2 * f) == as_dict(f * 2) == as_dict(f / 0.5) == [((1, 0), 2.0), ((0, 1), -4.0)]
    assert as_dict(-f) == [((1, 0), -1.0), ((0, 1), 2.0)]
    assert as_dict(f + FN({F([1, 1]): 1.0})) == [((1, 0), 1.0), ((0, 1), -2.0), ((1, 1), 1.0)]
    assert as_dict(f - f) == [((1, 0), 0.0), ((0, 1), 0.0)]
    assert math.isinf((f / 0.0)[a])
    g = FN(f)
    g += g
    assert as_dict(g) == [((1, 0), 2.0), ((0, 1), -4.0)]
    g -= g
    assert as_dict(g) == [((1, 0), 0.0), ((0, 1), 0.0)]
    g.trim(0.0)
    assert len(g) == 0
    mixed = f + FN({F([1]): 1.0})
    assert len(mixed) == 3 and mixed.m == 2
    with pytest.raises(ValueError, match="Number of modes is not consistent"):
        mixed.to_distribution()
    h = FN({a: 0.5, b: float("nan"), F([1, 1]): -0.5})
    h.trim(0.5)
    assert len(h) == 1 and math.isnan(h[b])


def test_conversions_and_trims():
    s, t, u = F([1, 0]), F([0, 1]), F([1, 1])
    f = FN({s: 2.0, t: -1.0, u: 0.0})
    assert as_dict(f.to_distribution()) == [((1, 0), 1.0)] and len(f) == 3
    d = f.move_to_distribution()
    assert len(f) == 0 and as_dict(d) == [((1, 0), 1.0)]
    d = D({s: 0.6, t: 0.3, u: 0.1})
    d.trim_relative(0.5)
    assert as_dict(d) == [((1, 0), 1.0)]
    d = D({s: 0.5, t: 0.5})
    with pytest.raises(RuntimeError, match="Unable to normalize an empty distribution"):
        d.trim(0.5)
    assert len(d) == 2
    d = D({s: 0.2, t: 0.5, u: 0.3})
    d.trim(0.2)
    assert as_dict(d) == [((0, 1), 0.5 / 0.8), ((1, 1), 0.3 / 0.8)]
    g = d.move_to_function()
    assert len(d) == 0 and d.m is None and str(d) == "{\n}" and len(g) == 2


def test_failed_conversions_leave_the_function_unchanged():
    f = FN({F([1]): -1.0, F([0]): 0.0})
    with pytest.raises(RuntimeError, match="Unable to normalize an empty distribution"):
        f.move_to_distribution()
    assert as_dict(f) == [((1,), -1.0), ((0,), 0.0)]
    g = FN({F([1]): 1.0})
    g += FN({F([1, 0]): 1.0})
    with pytest.raises(ValueError, match="Number of modes is not consistent"):
        g.move_to_distribution()
    assert len(g) == 2


def test_simplifications():
    assert as_dict(D(F([1, 1, 3, 4])).group_modes_simplification(2)) == [((2, 7), 1.0)]
    assert as_dict(D(F([1, 1, 3, 4, 5])).group_modes_simplification(2)) == [((2, 7, 5), 1.0)]
    assert as_dict(D(F([1, 1, 3])).group_modes_simplification(9)) == [((5,), 1.0)]
    d = D({F([2, 0]): 0.5, F([1, 0]): 0.5})
    assert as_dict(d.photon_threshold_simplification(1)) == [((1, 0), 1.0)]
    assert as_dict(D({F([1, 0, 1]): 0.5, F([0, 1, 1]): 0.5}).group_modes_simplification(2)) == [((1, 1), 1.0)]


# --- errors -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("call", "error", "message"), [
    pytest.param(lambda: D({}), RuntimeError, "Unable to normalize an empty distribution", id="empty-dict"),
    pytest.param(lambda: D({F([1]): 0.5, F([1, 0]): 0.5}), ValueError, "Number of modes is not consistent",
                 id="dict-modes"),
    pytest.param(lambda: D(cz.FSArray(2, 1), [0.5]), ValueError,
                 "Number of states is not consistent with number of probabilities", id="array-size"),
    pytest.param(lambda: D(cz.FSArray(2, 1), [0.0, -1.0]), RuntimeError,
                 "Unable to normalize an object with only null components", id="array-null"),
    pytest.param(lambda: D(F([1, 0]))[F([1])], ValueError, "Number of modes is not consistent", id="getitem-modes"),
    pytest.param(lambda: F([1]) in D(F([1, 0])), ValueError, "Number of modes is not consistent", id="in-modes"),
    pytest.param(lambda: D(F([1])).group_modes_simplification(0), ValueError, "group_size must be positive",
                 id="group-0"),
    pytest.param(lambda: D(F([1])).photon_threshold_simplification(0), ValueError, "detections must be positive",
                 id="threshold-0"),
    pytest.param(lambda: emptied().group_modes_simplification(2), RuntimeError, "Bad optional access",
                 id="group-emptied"),
    pytest.param(lambda: emptied() * emptied(), RuntimeError, "Unable to normalize an empty distribution",
                 id="product-emptied"),
    pytest.param(lambda: emptied().sample(1), RuntimeError, "Unable to sample from empty distribution",
                 id="sample-emptied"),
    pytest.param(lambda: D(F([0, 0])).sample(1), RuntimeError, "Unable to sample from empty distribution",
                 id="sample-vacuum"),
    pytest.param(lambda: D.list_tensor_product([emptied(), D(F([1, 0]))], True), RuntimeError,
                 "Bad optional access", id="merge-emptied-first"),
    pytest.param(lambda: D.list_tensor_product([D(F([1, 0])), emptied()], True), RuntimeError,
                 "Unable to normalize an empty distribution", id="merge-emptied-second"),
    pytest.param(lambda: D.list_tensor_product([], True), RuntimeError, "Unable to normalize an empty distribution",
                 id="merge-empty-list"),
    pytest.param(lambda: D.tensor_product(D(F([1])), D(F([1, 0])), True), RuntimeError,
                 "Cannot merge fock states of different length", id="merge-modes"),
    pytest.param(lambda: D(F([1])).trim_relative(1.0), RuntimeError, "Unable to normalize an empty distribution",
                 id="trim-relative-1"),
    pytest.param(lambda: D(F([1])) ** -1, TypeError, "incompatible function arguments", id="power-negative"),
    pytest.param(lambda: D(F([1])) ** 1.5, TypeError, "incompatible function arguments", id="power-float"),
    pytest.param(lambda: D(F([1])).sample(-1), TypeError, "incompatible function arguments", id="count-negative"),
    pytest.param(lambda: D(F([1])).__deepcopy__([]), TypeError, "incompatible function arguments", id="memo"),
    pytest.param(lambda: FN({F([1]): 0.5, F([1, 0]): 0.5}), ValueError, "Number of modes is not consistent",
                 id="function-dict-modes"),
    pytest.param(lambda: FN(cz.FSArray(2, 1), [1.0]), ValueError,
                 "Number of states is not consistent with number of probabilities", id="function-array-size"),
    pytest.param(lambda: FN({F([1]): -1.0}).to_distribution(), RuntimeError,
                 "Unable to normalize an empty distribution", id="to-distribution-empty"),
    pytest.param(lambda: FN().to_distribution(), RuntimeError, "Unable to normalize an empty distribution",
                 id="to-distribution-nothing"),
    pytest.param(lambda: FN({F([1]): 1.0}).__setitem__(F([1, 0]), 1.0), ValueError,
                 "Number of modes is not consistent", id="setitem-modes"),
    pytest.param(lambda: FN({F([1]): 1.0}).__delitem__(F([1, 0])), ValueError, "Number of modes is not consistent",
                 id="delitem-modes"),
    pytest.param(lambda: FN.list_tensor_product([D(F([1]))]), TypeError, "incompatible function arguments",
                 id="function-list-of-distributions"),
    pytest.param(lambda: FN({F([1]): 1.0}) ** -1, TypeError, "incompatible function arguments",
                 id="function-power-negative"),
    pytest.param(lambda: FN({"|1>": 1.0}), TypeError, "incompatible constructor arguments", id="text-key"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_empty_lists_and_copies():
    assert as_dict(D.list_tensor_product([])) == [((), 1.0)]
    assert as_dict(D(F([1])) ** 0) == [((), 1.0)]
    assert len(FN({F([1]): 1.0}) ** 0) == 0
    d = D({F([1, 0]): 0.5, F([0, 1]): 0.5})
    assert D.list_tensor_product([d], prob_threshold=2.0) == d and d**1 == d
    assert len(FN.list_tensor_product([])) == 0
    assert emptied() ** 1 == emptied() and len(D.list_tensor_product([emptied()])) == 0


# --- sampling -----------------------------------------------------------------------------------------------


def uniforms(seed, count):
    bits = np.random.MT19937(0)
    bits._legacy_seeding(seed)
    x = [int(v) for v in bits.random_raw(2 * count)]
    return [min((x[2 * i] + x[2 * i + 1] * 2.0**32) / 2.0**64, math.nextafter(1.0, 0.0)) for i in range(count)]


@pytest.mark.parametrize("non_null", [True, False])
@pytest.mark.parametrize("seed", [0, 5, 2**32 - 1])
def test_seeded_draws_follow_the_cumulative_rule(rng, seed, non_null):
    values = random_values(rng, 4, 40, False)
    values[(0, 0, 0, 0)] = 0.3
    d = to_distribution(values)
    candidates = [(k, p) for k, p in d.items() if not (non_null and sum(k) == 0)]
    total = plain_sum(p for _, p in candidates)
    cumulative = list(itertools.accumulate(p / total if total != 1.0 else p for _, p in candidates))
    expected = [candidates[bisect.bisect_left(cumulative[:-1], u)][0] for u in uniforms(seed, 300)]
    cz.set_seed(seed)
    drawn = d.sample(300, non_null)
    assert isinstance(drawn, cz.BSSamples) and list(drawn) == expected


def test_sample_frequencies_and_vacuum():
    d = D({F([1, 0]): 0.1, F([0, 1]): 0.3, F([1, 1]): 0.6})
    cz.set_seed(99)
    draws = d.sample(60000)
    for state, p in d.items():
        count = sum(1 for s in draws if s == state)
        assert abs(count - 60000 * p) < 5 * math.sqrt(60000 * p * (1 - p))
    assert list(D(F([0, 0])).sample(5, False)) == [F([0, 0])] * 5
    assert len(D(F([1])).sample(0)) == 0
    with pytest.raises(MemoryError):
        D(F([1])).sample(2**62)



def _mapping_failing_at(step, error):
    """An object with items(), whose look-up ("look-up") or iteration ("iteration") raises `error`."""
    class Items:
        def __iter__(self):
            raise error

    class Mapping:
        @property
        def items(self):
            if step == "look-up":
                raise error
            return Items

    return Mapping()


# A mapping argument is any object with items() in the converting pass: memory running out while its items() is
# looked up or iterated is raised as it is, while another failure there means "not a mapping", as before.
@pytest.mark.parametrize("cls", [D, FN, cz.SVDistribution])
@pytest.mark.parametrize("step", ["look-up", "iteration"])
@pytest.mark.parametrize(("error", "raised", "message"), [
    pytest.param(MemoryError, MemoryError, "^$", id="memory"),
    pytest.param(AttributeError, TypeError, "incompatible constructor arguments", id="attribute"),
    pytest.param(TypeError, TypeError, "incompatible constructor arguments", id="type"),
])
def test_mapping_argument_raises_memory_error_of_its_items(cls, step, error, raised, message):
    with pytest.raises(raised, match=message):
        cls(_mapping_failing_at(step, error))
