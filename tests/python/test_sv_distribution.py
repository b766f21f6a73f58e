import bisect
import copy
import itertools
import math

import numpy as np
import pytest

import corvalith as cz

F = cz.FockState
N = cz.NoisyFockState
AN = cz.AnnotatedFockState
SV = cz.StateVector
SVD = cz.SVDistribution


def entries(d):
    return [(str(k), p) for k, p in d.items()]


def photons(v):
    return max(v.n, default=0)


# --- a dict reference ---------------------------------------------------------------------------------------


def ref_pair(a, b, threshold):
    out = {}
    for ka, pa in a.items():
        for kb, pb in b.items():
            w = pb * pa
            if abs(w) >= threshold:
                out[ka * kb] = w
    return out


def ref_list(ops, threshold):
    n = len(ops)
    if n == 0 or any(not op or max(abs(p) for p in op.values()) == 0 for op in ops):
        return {}
    bounds = [threshold] * n
    for k in range(1, n):
        bounds[k] = bounds[k - 1] / max(abs(p) for p in ops[n - k].values())
    out = {}

    def visit(i, key, w):
        for k, p in ops[i].items():
            w2 = w * p
            if not bounds[n - 1 - i] <= abs(w2):
                continue
            combined = copy.copy(k) if key is None else key * k
            if i + 1 == n:
                out[combined] = w2
            else:
                visit(i + 1, combined, w2)

    visit(0, None, 1.0)
    return out


KEYS = [
    lambda: SV(F([1, 0])),
    lambda: SV(F([0, 0])),
    lambda: SV(N("|{1},0>")),
    lambda: SV(AN("|{a:1},0>")),
    lambda: SV(F([1, 0])) + 1j * SV(F([0, 1])),
    lambda: SV(N("|{0},{2}>")),
]


def random_distribution(rng, size, signed=False):
    picks = rng.choice(len(KEYS), size=size, replace=False)
    return {KEYS[i](): float(rng.uniform(-1, 1) if signed else rng.uniform(0.05, 1)) for i in picks}


# --- products -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("product", ["pair", "list", "power", "state", "vector"])
@pytest.mark.parametrize("threshold", [0.0, 0.05, 0.4])
@pytest.mark.parametrize("signed", [False, True])
def test_products_match_the_reference(rng, product, threshold, signed):
    raw = [random_distribution(rng, 3, signed) for _ in range(3)]
    objs = [SVD(r) for r in raw]
    ops = [dict(o.items()) for o in objs]
    n_max = [o.n_max for o in objs]
    if product == "pair":
        expected, result = ref_pair(ops[0], ops[1], threshold), SVD.tensor_product(objs[0], objs[1], threshold)
        expected_n = n_max[0] + n_max[1]
    elif product == "list":
        expected, result = ref_list(ops, threshold), SVD.list_tensor_product(objs, threshold)
        expected_n = sum(n_max)
    elif product == "power":
        expected, result = ref_list([ops[0]] * 3, 0.0), objs[0] ** 3
        expected_n = 3 * n_max[0]
    elif product == "state":
        s = N("|{3},0,1>")
        expected = {k * SV(s): p for k, p in ops[0].items()}
        result = objs[0] * s
        assert entries(s * objs[0]) == [(str(SV(s) * k), p) for k, p in ops[0].items()]
        expected_n = n_max[0] + 2
    else:
        v = SV(F([2, 0])) - SV(F([0, 1]))
        expected = {k * v: p for k, p in ops[0].items()}
        result = objs[0] * v
        assert entries(v * objs[0]) == [(str(v * k), p) for k, p in ops[0].items()]
        expected_n = n_max[0] + 2
    assert entries(result) == [(str(k), p) for k, p in expected.items()]
    assert result.n_max == expected_n


def test_n_max_of_products():
    one, two = SVD(F([1, 0])), SVD({F([2, 0]): 0.5, F([1, 1]): 0.5})
    empty = SVD()
    assert (one * two).n_max == 3 and SVD.tensor_product(one, empty).n_max == 1
    assert (empty * two).n_max == 0 and (empty * F([1])).n_max == 0
    d = SVD(empty)
    d.add(F([3]), 0.0)  # raises n_max only
    assert d.n_max == 3 and len(d) == 0
    d *= two
    assert d.n_max == 0 and len(d) == 0
    e = SVD(one)
    alias = e
    e *= two
    assert e is alias and e.n_max == 3 and e == one * two
    e *= F([0, 2])
    assert e.n_max == 5
    assert SVD.list_tensor_product([one, empty, two]).n_max == 0
    assert SVD.list_tensor_product([one, SVD({F([1]): 0.0})]).n_max == 0
    assert (one ** 0).n_max == 0 and len(one ** 0) == 0 and one ** 1 == one
    assert one ** 2 == SVD.list_tensor_product([one, one])


def test_long_powers_and_pruned_products_return():
    d = SVD(F([0])) ** 200000
    assert d.m == 200000 and list(d.values()) == [1.0]
    assert list((SVD(F([])) ** (2**63)).values()) == [1.0]
    with pytest.raises(ValueError, match="modes"):
        SVD(F([1])) ** (2**63)
    wide = SVD({F([i, 99 - i]): 0.9 if i == 0 else 0.1 / 99 for i in range(100)})
    result = SVD.list_tensor_product([wide] * 20, 0.1)
    assert len(result) == 1 and result.n_max == 20 * 99


def test_source_like_workload_matches_reference():
    one = {SV(F([0])): 0.1, SV(F([1])): 0.8, SV(N("|{1}>")): 0.1}
    objs = [SVD(one) for _ in range(5)]
    for threshold in (0.0, 1e-3):
        expected = ref_list([dict(o.items()) for o in objs], threshold)
        result = SVD.list_tensor_product(objs, threshold)
        assert entries(result) == [(str(k), p) for k, p in expected.items()]


# --- construction and mapping -------------------------------------------------------------------------------


def test_construction_forms():
    a, b = F([1, 0]), F([0, 1])
    assert entries(SVD()) == [] and SVD().m is None and SVD().n_max == 0
    assert entries(SVD(a)) == [("|1,0>", 1.0)] and SVD(a).n_max == 1 and SVD(a).m == 2
    v = 2 * SV(a) + SV(F([2, 0]))
    assert SVD(v).n_max == 2 and entries(SVD(v)) == [(str(v), 1.0)]
    assert SVD(v)[v] == 1.0 and not SVD(v).get(v) is None
    d = SVD({a: 0.25, N("|{1},0>"): 0.5, AN("|{x:1},1>"): -1.0})
    assert entries(d) == [("|1,0>", 0.25), ("|{1},0>", 0.5), ("|{x:1},1>", -1.0)] and d.n_max == 2
    assert entries(SVD({v: 0.5, SV(b): 2.0})) == [(str(v), 0.5), ("|0,1>", 2.0)]
    fsd = cz.FSDistribution({a: 1.0, F([2, 1]): 3.0})
    assert entries(SVD(fsd)) == [("|1,0>", 0.25), ("|2,1>", 0.75)] and SVD(fsd).n_max == 3
    assert SVD(d) == d == copy.copy(d) == copy.deepcopy(d) and SVD(d).n_max == 2
    assert entries(SVD({a: 1})) == [("|1,0>", 1.0)]


class _ItemsNotIterable:
    """A mapping look-alike whose items() gives something that cannot be iterated."""

    def items(self):
        return 5


@pytest.mark.parametrize("cls", [cz.FSDistribution, cz.SVDistribution])
def test_mapping_argument_whose_items_cannot_be_iterated_is_refused(cls):
    with pytest.raises(TypeError):
        cls(_ItemsNotIterable())


def test_mapping_rules():
    a, b = F([1, 0]), F([0, 1])
    d = SVD(a)
    assert d[b] == 0.0 and d[SV(b)] == 0.0 and len(d) == 1
    assert d.get(SV(b)) is None and d.get(SV(b), 0.5) == 0.5 and d.get(SV(a)) == 1.0
    d[b] = 0.0
    assert len(d) == 2 and b in d and SV(b) in d
    d[b] = -1.0
    assert d[b] == -1.0
    d[b] = float("nan")
    assert math.isnan(d[b])
    e = SVD()
    e.add(a, 0.25)
    e.add(SV(a), 0.25)
    assert e[a] == 0.5
    e.add(F([3, 0]), 1e-16)
    e.add(F([3, 0]), -1.0)
    e.add(F([3, 0]), float("nan"))
    assert len(e) == 1 and e.n_max == 3
    del e[a]
    assert len(e) == 0 and e.n_max == 3 and e.m is None
    # A key is found by an equal vector built in another order or scale.
    v = SV(a) + 1j * SV(b)
    f = SVD(v)
    assert f[1j * SV(b) + SV(a)] == 1.0 and (2 * v) in f
    del f[SV(b) * 1j + SV(a)]
    assert len(f) == 0


def test_iteration_while_changing_raises_and_yields_copies():
    v = SV(F([1, 0]))
    d = SVD({v: 0.5, SV(F([0, 1])): 0.5})
    it = iter(d)
    key = next(it)
    key *= F([1])
    assert SV(F([1, 0])) in d and key.m == 3
    d[F([1, 1])] = 1.0
    with pytest.raises(RuntimeError, match="SVDistribution changed during iteration"):
        next(it)
    values = d.values()
    next(values)
    d[F([1, 0])] = 0.75  # a value change only: the walk goes on
    assert next(values) == 0.5


@pytest.mark.parametrize(("call", "error", "message"), [
    pytest.param(lambda: SVD({F([1, 0]): 0.5, F([1, 0, 0]): 0.5}), ValueError, "Number of modes is not consistent",
                 id="dict-modes"),
    pytest.param(lambda: SVD({SV(F([1])): 0.5, SV(F([1, 0])): 0.5}), ValueError,
                 "Number of modes is not consistent", id="vector-dict-modes"),
    pytest.param(lambda: SVD({F([1]): 0.5, SV(F([1])): 0.5}), TypeError, "incompatible constructor arguments",
                 id="mixed-dict"),
    pytest.param(lambda: SVD(F([1, 0])).__setitem__(F([1]), 1.0), ValueError, "Number of modes is not consistent",
                 id="setitem-modes"),
    pytest.param(lambda: SVD(F([1, 0])).add(SV(F([1])), 1.0), ValueError, "Number of modes is not consistent",
                 id="add-modes"),
    pytest.param(lambda: SVD(F([1, 0])).__delitem__(F([0, 1])), KeyError, r"\|0,1>", id="del-state"),
    pytest.param(lambda: SVD(F([1, 0])).__delitem__(SV(F([0, 1])) + SV(F([1, 0]))), KeyError,
                 r"0\.707\*\|0,1>\+0\.707\*\|1,0>", id="del-vector"),
    pytest.param(lambda: SVD(F([1, 0])).get(F([1, 0])), TypeError, "incompatible function arguments",
                 id="get-state"),
    pytest.param(lambda: SVD().sample(0), RuntimeError, "Unable to sample from empty distribution", id="sample-empty"),
    pytest.param(lambda: SVD(F([0, 0])).sample(3), RuntimeError, "Unable to sample from empty distribution",
                 id="sample-vacuum"),
    pytest.param(lambda: SVD(F([1])) ** -1, TypeError, "incompatible function arguments", id="power-negative"),
    pytest.param(lambda: SVD(F([1])) ** 0.5, TypeError, "incompatible function arguments", id="power-float"),
    pytest.param(lambda: SVD(F([1])).sample(1.0), TypeError, "incompatible function arguments", id="count-float"),
    pytest.param(lambda: SVD(F([1])) * 2, TypeError, "unsupported operand", id="times-number"),
    pytest.param(lambda: SVD(F([1])) * cz.FSDistribution(F([1])), TypeError, "unsupported operand",
                 id="times-fsdistribution"),
    pytest.param(lambda: hash(SVD()), TypeError, "unhashable", id="hash"),
    pytest.param(lambda: SVD(F([1])).__deepcopy__(1), TypeError, "incompatible function arguments", id="memo"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_failed_mode_check_changes_nothing():
    d = SVD(F([1, 0]))
    with pytest.raises(ValueError):
        d[F([5, 0, 0])] = 1.0
    with pytest.raises(ValueError):
        d.add(F([5, 0, 0]), 1.0)
    assert d.n_max == 1 and len(d) == 1


def test_equality_text_and_normalize():
    a, b = F([1, 0]), F([0, 1])
    d = SVD({a: 0.5, b: 0.5})
    e = SVD({b: 0.5, a: 0.5})
    assert d == e and not d != e and d != SVD({a: 0.5, b: 0.25}) and (d == 1) is False and (d != 1) is True
    assert str(SVD()) == "{\n}"
    assert str(d) == repr(d) == "{\n\t|1,0>: 0.5\n\t|0,1>: 0.5\n}"
    assert str(SVD(SV(a) + SV(b))) == "{\n\t0.707*|1,0>+0.707*|0,1>: 1\n}"
    n = SVD({a: 0.2, b: -0.2})
    assert n.normalize() is None
    assert entries(n) == [("|1,0>", 0.5), ("|0,1>", -0.5)]
    z = SVD({a: 0.0})
    z.normalize()
    assert entries(z) == [("|1,0>", 0.0)]
    SVD().normalize()
    big = SVD({a: 1e308, b: 1e308})
    big.normalize()
    assert entries(big) == [("|1,0>", 0.5), ("|0,1>", 0.5)]


# --- sampling -----------------------------------------------------------------------------------------------


def uniforms(seed, count):
    bits = np.random.MT19937(0)
    bits._legacy_seeding(seed)
    x = [int(v) for v in bits.random_raw(2 * count)]
    return [min((x[2 * i] + x[2 * i + 1] * 2.0**32) / 2.0**64, math.nextafter(1.0, 0.0)) for i in range(count)]


def plain_sum(values):
    total = 0.0
    for v in values:
        total += v
    return total


@pytest.mark.parametrize("non_null", [True, False])
@pytest.mark.parametrize("seed", [0, 11, 2**32 - 1])
def test_seeded_draws_follow_the_cumulative_rule(seed, non_null):
    d = SVD({F([0, 0]): 0.3, F([1, 0]): 0.1, N("|{1},{2}>"): 0.4, AN("|{a:1},0>"): 0.2})
    d[SV(F([0, 1])) + SV(F([1, 0]))] = 0.25
    candidates = [(k, p) for k, p in d.items() if not (non_null and k == SV(F([0, 0])))]
    total = plain_sum(p for _, p in candidates)
    cumulative = list(itertools.accumulate(p / total for _, p in candidates))
    expected = [candidates[bisect.bisect_left(cumulative[:-1], u)][0] for u in uniforms(seed, 200)]
    before = entries(d)
    cz.set_seed(seed)
    drawn = d.sample(200, non_null)
    assert type(drawn) is list and all(type(v) is SV for v in drawn)
    assert [str(v) for v in drawn] == [str(k) for k in expected]
    assert entries(d) == before


def test_sample_frequencies_and_copies():
    d = SVD({F([1, 0]): 0.2, F([0, 1]): 0.6, F([0, 0]): 0.2})
    cz.set_seed(5)
    draws = d.sample(30000)
    assert all(v != SV(F([0, 0])) for v in draws)
    for state, p in [(F([1, 0]), 0.25), (F([0, 1]), 0.75)]:
        count = sum(1 for v in draws if v == SV(state))
        assert abs(count - 30000 * p) < 5 * math.sqrt(30000 * p * (1 - p))
    drawn = d.sample(1)[0]
    drawn *= F([1])  # a copy: the stored key is untouched
    assert SV(F([1, 0])) in d or SV(F([0, 1])) in d
    assert [str(v) for v in SVD(F([0, 0])).sample(3, False)] == ["|0,0>"] * 3


@pytest.mark.parametrize(("probabilities", "message"), [
    pytest.param([0.0, 0.0], "Unable to sample from empty distribution", id="zero-sum"),
    pytest.param([0.5, -0.1], r"\|0,1>", id="negative"),
    pytest.param([0.5, float("nan")], r"\|0,1>", id="nan"),
    pytest.param([0.5, float("inf")], r"\|0,1>", id="infinite"),
])
def test_sampling_refuses_meaningless_weights(probabilities, message):
    d = SVD({F([1, 0]): probabilities[0], F([0, 1]): probabilities[1]})
    before = [(str(k), str(p)) for k, p in d.items()]
    with pytest.raises(RuntimeError, match=message):
        d.sample(10)
    assert [(str(k), str(p)) for k, p in d.items()] == before


def test_impossible_counts_fail_at_once():
    with pytest.raises(MemoryError):
        SVD(F([1])).sample(2**62)
