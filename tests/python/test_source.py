import copy
import itertools
import math
import re
from collections import Counter, defaultdict

import pytest
from child_process import interrupt_after_start, memory_error_under_limit, run_under_address_limit
from source_model import brute_force, emission_probabilities, group_key

import corvalith as cz


def key_of_tags(tags):
    return group_key([t.count(0) for t in tags], [len(t) - t.count(0) for t in tags])


def key_of_groups(groups):
    same, distinct = [0] * groups[0].m, [0] * groups[0].m
    for g in groups:
        target = distinct if g.n == 1 else same
        for mode, c in enumerate(g):
            target[mode] += c
    return group_key(same, distinct)


def key_of_noisy(state):
    tags = [[] for _ in range(state.m)]
    for tag, fs in state.split_state().items():
        for mode, c in enumerate(fs):
            tags[mode] += [tag] * c
    return key_of_tags(tags)


def grouped(distribution):
    out = defaultdict(float)
    for tags, q in distribution.items():
        out[key_of_tags(tags)] += q
    return out


SOURCES = [
    pytest.param((0.9, 0.03, 0.81, 0.1), True, id="worked"),
    pytest.param((0.9, 0.03, 0.81, 0.1), False, id="worked-g2-indist"),
    pytest.param((0.7, 0.0, 1.0, 0.2), True, id="lossy"),
    pytest.param((1.0, 0.0, 0.0, 0.0), True, id="all-distinguishable"),
    pytest.param((0.8, 0.2, 1.0, 0.0), True, id="noise-only-dist"),
    pytest.param((1.0, 0.1, 0.5, 0.3), False, id="g2-clear"),
]
INPUTS = [[1, 0, 1], [2, 1], [1, 1, 1]]


def make_source(params, g2_dist):
    return cz.Source(*params, g2_distinguishable=g2_dist)


def within_bounds(freq, truth, n):
    for key in set(freq) | set(truth):
        p = truth.get(key, 0.0)
        assert p > 0 or key not in freq, f"drew {key}, which cannot happen"
        assert abs(freq.get(key, 0) / n - p) <= 5 * math.sqrt(p * (1 - p) / n) + 2 / n, key


# The sampler and the iterator against the brute-force model.
@pytest.mark.parametrize("counts", INPUTS)
@pytest.mark.parametrize(("params", "g2_dist"), SOURCES)
def test_sampler_frequencies_match_brute_force(params, g2_dist, counts):
    cz.set_seed(17)
    truth = grouped(brute_force(params, g2_dist, counts))
    sampler = make_source(params, g2_dist).create_sampler(cz.FockState(counts))
    n = 20000
    noisy = Counter(key_of_noisy(s) for s in sampler.generate_samples(n))
    separated_samples = sampler.generate_separated_samples(n)
    separated = Counter(key_of_groups(list(s)) for s in separated_samples)
    within_bounds(noisy, truth, n)
    within_bounds(separated, truth, n)
    assert sampler.physical_perf == pytest.approx(1, abs=1e-12)
    assert sampler.zpp == pytest.approx(emission_probabilities(*params)["vacuum"] ** sum(counts), abs=1e-15)


@pytest.mark.parametrize(("params", "g2_dist"), SOURCES)
def test_separated_samples_put_the_indistinguishable_group_last(params, g2_dist):
    cz.set_seed(3)
    sampler = make_source(params, g2_dist).create_sampler(cz.FockState([1, 2, 1]))
    for sample in sampler.generate_separated_samples(300):
        groups = list(sample)
        assert all(g.n == 1 and g.m == 3 for g in groups[:-1])
        assert groups[-1].n > 0 or len(groups) == 1
        # Distinguishable groups come in photon order, that is by ascending mode.
        modes = [next(i for i, c in enumerate(g) if c) for g in groups[:-1]]
        assert modes == sorted(modes)


@pytest.mark.parametrize("counts", INPUTS + [[1, 1], [0, 0]])
@pytest.mark.parametrize(("params", "g2_dist"), SOURCES)
@pytest.mark.parametrize("min_photons", [0, 2])
def test_iterator_matches_brute_force(params, g2_dist, counts, min_photons):
    full = brute_force(params, g2_dist, counts)
    truth = defaultdict(float)
    for tags, q in full.items():
        if sum(map(len, tags)) >= min_photons:
            truth[key_of_tags(tags)] += q
    it = make_source(params, g2_dist).create_simple_iterator(cz.FockState(counts), min_photons)
    got = defaultdict(float)
    for groups, q in it:
        got[key_of_groups(list(groups))] += q
    assert set(k for k, v in truth.items() if v > 0) == set(k for k, v in got.items() if v > 0)
    for key, q in truth.items():
        assert got[key] == pytest.approx(q, abs=1e-12)
    assert it.physical_perf == pytest.approx(sum(truth.values()), abs=1e-12)
    assert it.max_p == max((q for _, q in it), default=0.0)


# Emission probabilities: worked values, per photon count, small g2.
def test_worked_probabilities():
    p = emission_probabilities(0.9, 0.03, 0.81, 0.1)
    assert p["both"] == pytest.approx(0.0101165, rel=1e-5)
    assert p["noise"] == pytest.approx(0.00112406, rel=1e-5)
    assert p["signal"] == pytest.approx(0.799883, rel=1e-5)
    assert p["vacuum"] == pytest.approx(0.188876, rel=1e-5)
    assert cz.Source(0.9, 0.03, 0.81, 0.1).create_sampler(cz.FockState([1])).zpp == pytest.approx(0.188876, rel=1e-5)


# One emission: the iterator's arrangements by photon count are p_vacuum, p_signal + p_noise and p_both.
@pytest.mark.parametrize(("params", "expected"), [
    pytest.param((0.9, 0.03, 0.81, 0.1),
                 pytest.approx({0: 0.188876, 1: 0.799883 + 0.00112406, 2: 0.0101165}, rel=1e-5), id="worked"),
    pytest.param((1.0, 0.0, 1.0, 0.0), pytest.approx({1: 1.0}, abs=1e-12), id="default"),
    pytest.param((1.0, 0.5, 1.0, 0.0), pytest.approx({2: 1.0}, abs=1e-12), id="product-exactly-half"),
    pytest.param((1.0, 0.0, 1.0, 0.999), pytest.approx({0: 0.999, 1: 0.001}, abs=1e-12), id="losses-near-one"),
])
def test_emission_results_per_photon_count(params, expected):
    by_photons = defaultdict(float)
    for groups, q in cz.Source(*params).create_simple_iterator(cz.FockState([1])):
        by_photons[sum(g.n for g in groups)] += q
    assert {k: v for k, v in by_photons.items() if v} == expected


def test_small_g2_keeps_its_digits():
    a, g2 = 0.9, 1e-12
    sampler = cz.Source(a, g2).create_sampler(cz.FockState([1]))
    it = cz.Source(a, g2).create_simple_iterator(cz.FockState([1]))
    both = [q for groups, q in it if sum(g.n for g in groups) == 2]
    assert sum(both) == pytest.approx(a * a * g2 / 2, rel=1e-9)
    assert sampler.physical_perf == pytest.approx(1, abs=1e-15)


# Worked iterations and samples.
def test_iterator_worked_sequence():
    it = cz.Source(0.9, 0.0, 1.0, 0.0).create_simple_iterator(cz.FockState([1, 1]))
    items = [([str(g) for g in groups], q) for groups, q in it]
    expected = [(["|1,1>"], 0.81), (["|0,0>"], 0.01), (["|1,0>", "|0,0>"], 0.09), (["|0,1>", "|0,0>"], 0.09)]
    assert [g for g, _ in items] == [g for g, _ in expected]
    assert [q for _, q in items] == pytest.approx([q for _, q in expected], abs=1e-15)
    assert it.max_p == pytest.approx(0.81) and it.physical_perf == pytest.approx(1.0)
    it2 = cz.Source(0.9, 0.0, 1.0, 0.0).create_simple_iterator(cz.FockState([1, 1]), 2)
    assert [([str(g) for g in groups], q) for groups, q in it2] == [(["|1,1>"], pytest.approx(0.81))]
    assert it2.physical_perf == pytest.approx(0.81)


@pytest.mark.parametrize(("counts", "expected"), [
    pytest.param([1, 1], [["|1,1>"]], id="two-photons"),
    pytest.param([0, 1], [["|0,1>", "|0,0>"]], id="one-photon"),
    pytest.param([0, 0], [["|0,0>"]], id="vacuum"),
])
def test_iterator_perfect_and_vacuum(counts, expected):
    items = list(cz.Source().create_simple_iterator(cz.FockState(counts)))
    assert [[str(g) for g in groups] for groups, _ in items] == expected
    assert [q for _, q in items] == [1.0]


def test_iterator_g2_groups():
    # Source with only two-photon emissions that deliver both photons: category 2 or 3 per emission.
    dist = cz.Source(1.0, 0.5, 0.25, 0.0, True).create_simple_iterator(cz.FockState([1]))
    groups = [[str(g) for g in gs] for gs, _ in dist]
    assert ["|1>", "|1>", "|0>"] in groups  # distinguishable signal, distinguishable additional photon
    clear = cz.Source(1.0, 0.5, 0.25, 0.0, False).create_simple_iterator(cz.FockState([1]))
    groups = [[str(g) for g in gs] for gs, _ in clear]
    assert ["|1>", "|1>"] in groups and ["|2>"] in groups


def test_sampler_worked_table():
    cz.set_seed(5)
    sampler = cz.Source(0.9, 0.0, 1.0, 0.0).create_sampler(cz.FockState([1, 0, 1]))
    counts = Counter(str(s) for s in sampler.generate_samples(40000))
    assert set(counts) == {"|0,0,0>", "|{0},0,0>", "|0,0,{0}>", "|{0},0,{0}>"}
    assert counts["|{0},0,{0}>"] / 40000 == pytest.approx(0.81, abs=0.01)
    assert counts["|{0},0,0>"] / 40000 == pytest.approx(0.09, abs=0.006)
    assert counts["|0,0,{0}>"] / 40000 == pytest.approx(0.09, abs=0.006)


def test_sampler_tags_and_groups_without_indistinguishability():
    cz.set_seed(9)
    sampler = cz.Source(0.8, 0.0, 0.0, 0.0).create_sampler(cz.FockState([1, 1, 1]))
    for s in sampler.generate_samples(200):
        tags = [tag for tag in sorted(s.split_state())]
        assert tags == list(range(1, s.n + 1))
    for s in sampler.generate_separated_samples(200):
        groups = list(s)
        assert groups == [cz.FockState([0, 0, 0])] or all(g.n == 1 for g in groups)


def test_perfect_sampler():
    sampler = cz.Source().create_sampler(cz.FockState([1, 0, 1]), 3)
    assert [str(s) for s in sampler.generate_samples(3)] == ["|{0},0,{0}>"] * 3
    assert [[str(g) for g in s] for s in sampler.generate_separated_samples(3)] == [["|1,0,1>"]] * 3
    assert sampler.physical_perf == 0.0 and sampler.zpp == 0.0
    assert cz.Source().create_sampler(cz.FockState([1, 0, 1]), 2).physical_perf == 1.0


@pytest.mark.parametrize("filter_", [0, 1, 2])
def test_sampler_physical_perf(filter_):
    sampler = cz.Source(0.9, 0.03, 0.81, 0.1).create_sampler(cz.FockState([1, 1, 0, 1]), filter_)
    if filter_ == 0:
        assert sampler.physical_perf == pytest.approx(1, abs=1e-14)
    if filter_ == 1:
        assert sampler.physical_perf == pytest.approx(1 - sampler.zpp, abs=1e-14)
    truth = sum(q for tags, q in brute_force((0.9, 0.03, 0.81, 0.1), True, [1, 1, 0, 1]).items()
                if sum(map(len, tags)) >= filter_)
    assert sampler.physical_perf == pytest.approx(truth, abs=1e-14)


def test_sampler_empty_table():
    sampler = cz.Source(0.9).create_sampler(cz.FockState([1, 1]), 5)
    assert sampler.physical_perf == 0.0
    assert sampler.generate_samples(0) == [] and sampler.generate_separated_samples(0) == []
    with pytest.raises(IndexError):
        sampler.generate_samples(1)
    with pytest.raises(IndexError):
        sampler.generate_separated_samples(1)
    it = cz.Source(0.9).create_simple_iterator(cz.FockState([1, 1]), 5)
    assert list(it) == [] and it.max_p == 0.0 and it.physical_perf == 0.0


def test_seeded_draws_repeat():
    sampler = cz.Source(0.9, 0.03, 0.81, 0.1).create_sampler(cz.FockState([1, 1, 1, 1]))
    runs = []
    for _ in range(2):
        cz.set_seed(42)
        runs.append(([str(s) for s in sampler.generate_samples(50)],
                     [[str(g) for g in s] for s in sampler.generate_separated_samples(50)]))
    assert runs[0] == runs[1]


# Many photons: the figures stay finite, the tags stop at 255.
def test_two_hundred_photons_stay_finite():
    cz.set_seed(1)
    fs = cz.FockState([1] * 200)
    sampler = cz.Source(0.9, 0.0, 0.9, 0.1).create_sampler(fs, 150)
    assert 0 < sampler.physical_perf < 1 and math.isfinite(sampler.zpp)
    full = cz.Source(0.9, 0.0, 0.9, 0.1).create_sampler(fs)
    assert full.physical_perf == pytest.approx(1, abs=1e-9)
    for s in sampler.generate_separated_samples(20):
        assert sum(g.n for g in s) >= 150
    for s in sampler.generate_samples(20):
        assert s.n >= 150 and max(s.split_state()) <= 200
    it = cz.Source(0.9, 0.0, 1.0, 0.1).create_simple_iterator(fs)
    assert it.physical_perf == pytest.approx(1, abs=1e-9)


def test_tag_limit():
    fs = cz.FockState([1] * 256)
    sampler = cz.Source(1.0, 0.0, 0.0, 0.0).create_sampler(fs)
    with pytest.raises(ValueError, match="255"):
        sampler.generate_samples(1)
    assert [sum(g.n for g in s) for s in sampler.generate_separated_samples(2)] == [256, 256]
    ok = cz.Source(1.0, 0.0, 0.0, 0.0).create_sampler(cz.FockState([1] * 255))
    assert sorted(ok.generate_samples(1)[0].split_state()) == list(range(1, 256))


# The Python face.
@pytest.mark.parametrize(("args", "message"), [
    pytest.param((0.0, 2.0), r"emission_probability must be in \(0;1\]", id="emission-first"),
    pytest.param((1.5,), r"emission_probability must be in \(0;1\]", id="emission-high"),
    pytest.param((0.5, 1.5), r"multiphoton_component must be in \[0,1\]", id="g2-before-product"),
    pytest.param((1.0, 0.51), "emission_probability \\* g2 higher than 0.5 can not be computed", id="product"),
    pytest.param((1.0, 0.0, 1.1), r"indistinguishability must be in \[0,1\]", id="indist"),
    pytest.param((1.0, 0.0, 1.0, 1.0), r"losses must be in \[0,1\)", id="losses"),
    pytest.param((1.0, 0.0, 1.0, -0.1), r"losses must be in \[0,1\)", id="losses-negative"),
])
def test_constructor_rejects(args, message):
    with pytest.raises(ValueError, match=message):
        cz.Source(*args)


def test_constructor_accepts_bounds_and_defaults():
    assert cz.Source() == cz.Source(1, 0, 1, 0, True)
    assert cz.Source().is_perfect and not cz.Source().partially_distinguishable
    assert cz.Source(1.0, 0.5).multiphoton_component == 0.5
    assert cz.Source(losses=0.999).losses == 0.999
    assert not cz.Source(1.0, 0.0, 1.0, 0.0, True).partially_distinguishable
    assert cz.Source(1.0, 0.01).partially_distinguishable
    assert not cz.Source(1.0, 0.01, g2_distinguishable=False).partially_distinguishable
    half = cz.Source(indistinguishability=0.5)
    assert not half.is_perfect and half.partially_distinguishable
    s = cz.Source(0.9, 0.03, 0.81, 0.1, False)
    assert (s.emission_probability, s.multiphoton_component, s.indistinguishability, s.losses,
            s.is_g2_distinguishable) == (0.9, 0.03, 0.81, 0.1, False)
    assert not hasattr(s, "g2_distinguishable")


def test_equality_hash_and_copies():
    assert cz.Source(g2_distinguishable=False) != cz.Source()
    assert not (cz.Source() == 1) and cz.Source() != 1
    with pytest.raises(TypeError):
        hash(cz.Source())
    nan = cz.Source(float("nan"))
    assert nan != nan and not nan.is_perfect
    s = cz.Source(0.9, 0.03, 0.81, 0.1)
    for c in (copy.copy(s), copy.deepcopy(s)):
        assert c is not s and c == s
    sampler = s.create_sampler(cz.FockState([1, 1]), 2)
    it = s.create_simple_iterator(cz.FockState([1, 1]), 2)
    for obj in (sampler, it):
        for c in (copy.copy(obj), copy.deepcopy(obj)):
            assert c is not obj
            assert (c.physical_perf, c.min_photons_filter, c.expected_input) == (
                obj.physical_perf, obj.min_photons_filter, obj.expected_input)
    assert sampler.min_photons_filter == 2.0 and isinstance(sampler.min_photons_filter, float)
    assert it.min_photons_filter == 2.0 and isinstance(it.min_photons_filter, float)


def test_classes_without_constructor_and_bad_arguments():
    for cls in (cz.SourceSampler, cz.SimpleSourceIterator):
        with pytest.raises(TypeError):
            cls()
    s = cz.Source(0.9)
    with pytest.raises(TypeError):
        s.create_sampler(cz.FockState([1]), 1.5)
    with pytest.raises(TypeError):
        s.create_simple_iterator([1, 0])
    with pytest.raises(TypeError):
        s.create_sampler("|1,0>")
    with pytest.raises(ValueError):
        s.create_sampler(cz.FockState([1])).generate_samples(-1)
    with pytest.raises(ValueError):
        s.create_sampler(cz.FockState([1])).generate_separated_samples(-1)


@pytest.mark.parametrize("method", ["create_sampler", "create_simple_iterator"])
def test_nan_source_refuses_to_produce(method):
    with pytest.raises(ValueError, match="indistinguishability"):
        getattr(cz.Source(0.9, 0.0, float("nan")), method)(cz.FockState([1, 1]))


def test_expected_input_is_a_copy():
    sampler = cz.Source(0.9).create_sampler(cz.FockState([1, 0, 1]))
    fs = sampler.expected_input
    assert fs == cz.FockState([1, 0, 1]) and fs is not sampler.expected_input


def test_iteration_protocol():
    it = cz.Source(0.9, 0.0, 1.0, 0.0).create_simple_iterator(cz.FockState([1, 1]))
    first = list(it)
    assert [(list(map(str, g)), q) for g, q in first] == [(list(map(str, g)), q) for g, q in it]
    walker = iter(it)
    kept = next(walker)
    snapshot = list(map(str, kept[0]))
    for _ in walker:
        pass
    assert list(map(str, kept[0])) == snapshot
    with pytest.raises(StopIteration):
        next(walker)
    with pytest.raises(StopIteration):
        next(walker)
    it.prob_threshold = it.max_p * 2
    assert list(it) == []
    it.prob_threshold = 0.0
    assert len(list(it)) == 4
    walker = iter(cz.Source(0.9).create_simple_iterator(cz.FockState([1, 1])))
    assert len(list(walker)) == 4  # the iterator keeps the dropped SimpleSourceIterator alive


# generate_distribution against the brute-force model, tags included.
def ket(tags_per_mode, noisy):
    if not noisy or not any(tags_per_mode):
        return "|" + ",".join(str(len(t)) for t in tags_per_mode) + ">"
    modes = []
    for tags in tags_per_mode:
        runs = [(tag, len(list(group))) for tag, group in itertools.groupby(tags)]
        modes.append("".join(f"{n if n > 1 else ''}{{{tag}}}" for tag, n in runs) or "0")
    return "|" + ",".join(modes) + ">"


def distribution_of(svd):
    out = {}
    for sv, p in svd.items():
        assert len(sv) == 1
        out[str(sv[0])] = p
    return out


@pytest.mark.parametrize("counts", INPUTS + [[1, 1], [0, 2, 0]])
@pytest.mark.parametrize(("params", "g2_dist"), SOURCES)
def test_generate_distribution_matches_brute_force(params, g2_dist, counts):
    source = make_source(params, g2_dist)
    truth = {ket(tags, source.partially_distinguishable): q
             for tags, q in brute_force(params, g2_dist, counts).items() if q > 0}
    got = distribution_of(source.generate_distribution(cz.FockState(counts)))
    assert set(got) == set(truth)
    for key, q in truth.items():
        assert got[key] == pytest.approx(q, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize(("params", "counts", "threshold", "expected"), [
    pytest.param((1.0, 0.0, 1.0, 0.0), [1, 0, 2], 0.0, {"|1,0,2>": 1.0}, id="perfect"),
    pytest.param((0.9, 0.03, 0.81, 0.1), [0, 0], 0.0, {"|0,0>": 1.0}, id="vacuum"),
    pytest.param((0.9, 0.0, 1.0, 0.0), [1, 0], 0.0, {"|0,0>": 0.1, "|1,0>": 0.9}, id="no-two-photon-entry"),
    pytest.param((0.9, 0.0, 1.0, 0.0), [1, 0], -1.0, {"|0,0>": 0.1, "|1,0>": 0.9, "|2,0>": 0.0},
                 id="negative-threshold"),
    pytest.param((0.9, 0.0, 1.0, 0.0), [2], 0.0, {"|0>": 0.01, "|1>": 0.18, "|2>": 0.81}, id="two-emissions"),
    pytest.param((1.0, 0.0, 0.81, 0.0), [1, 1], 0.0,
                 {"|{0},{0}>": 0.81, "|{1},{0}>": 0.09, "|{0},{3}>": 0.09, "|{1},{3}>": 0.01}, id="tags-1-and-3"),
    pytest.param((1.0, 0.0, 0.81, 0.0, False), [1, 1], 0.0,
                 {"|{0},{0}>": 0.81, "|{1},{0}>": 0.09, "|{0},{2}>": 0.09, "|{1},{2}>": 0.01}, id="tags-1-and-2"),
    pytest.param((0.9, 0.0, 1.0, 0.0), [1, 1], 0.95, {}, id="threshold-above-all"),
    pytest.param((0.9, 0.0, 1.0, 0.0), [2], 0.95, {}, id="first-emission-empty"),
    pytest.param((0.9, 0.0, 1.0, 0.0), [], 0.0, {}, id="no-mode"),
])
def test_generate_distribution_worked_cases(params, counts, threshold, expected):
    got = distribution_of(cz.Source(*params).generate_distribution(cz.FockState(counts), threshold))
    assert got == pytest.approx(expected, abs=1e-12)


def test_generate_distribution_tag_limit_and_nan():
    many = cz.Source(1.0, 0.0, 0.5, 0.0, False)
    with pytest.raises(ValueError, match="255"):
        many.generate_distribution(cz.FockState([1] * 256))
    assert len(many.generate_distribution(cz.FockState([1] * 255), 0.9)) == 0  # 255 tags exist: pruned away
    with pytest.raises(ValueError, match="255"):
        cz.Source(1.0, 0.1, 1.0, 0.0).generate_distribution(cz.FockState([1] * 128))
    with pytest.raises(ValueError, match="losses"):
        cz.Source(0.9, 0.0, 1.0, float("nan")).generate_distribution(cz.FockState([1]))


# Five outcomes per emission, every one kept at threshold 0: 5**k states for k photons in k modes.
FIVE_OUTCOMES = (0.9, 0.05, 0.8, 0.1)


@pytest.mark.parametrize(("counts", "limit"), [
    pytest.param([1] * 11, 2 << 30, id="eleven-modes"),
    pytest.param([1] * 40, 2 << 30, id="forty-modes"),
    pytest.param([6, 6], 2 << 30, id="two-modes-of-six"),
    # The 5**9 states of nine modes take the process to about 330 MiB of address space at their peak.
    pytest.param([1] * 9, 320 << 20, id="nine-modes-just-over"),
])
def test_generate_distribution_memory_cannot_hold_is_refused_before_it_is_built(counts, limit):
    # Under an address-space limit the states are counted, found too many and refused, never grown into: a failed
    # allocation would raise MemoryError with another message.
    message = memory_error_under_limit(f"""
        import corvalith as cz
        cz.Source{FIVE_OUTCOMES}.generate_distribution(cz.FockState({counts}))
    """, limit)
    assert re.fullmatch(r"generate_distribution: more than \d+ states of \d+ bytes each, which memory cannot hold",
                        message), message


def test_generate_distribution_memory_can_hold_is_built():
    # The 5**9 states of nine modes take the process to about 330 MiB of address space at their peak: built under
    # 560 MiB.
    out = run_under_address_limit(f"""
        import corvalith as cz
        d = cz.Source{FIVE_OUTCOMES}.generate_distribution(cz.FockState([1] * 9))
        every_mode = lambda text: cz.StateVector("|" + ",".join([text] * 9) + ">")
        print(len(d), d[every_mode("0")], d[every_mode("{{0}}")])
    """, 560 << 20)
    assert out.returncode == 0, out.stderr
    count, vacuum, indistinguishable = out.stdout.split()
    p = emission_probabilities(*FIVE_OUTCOMES)
    assert int(count) == 5**9
    assert float(vacuum) == pytest.approx(p["vacuum"] ** 9, rel=1e-9)
    assert float(indistinguishable) == pytest.approx((p["signal"] * (1 - p["d"])) ** 9, rel=1e-9)


def test_generate_distribution_counts_only_the_states_its_threshold_keeps():
    expected = len(cz.Source(*FIVE_OUTCOMES).generate_distribution(cz.FockState([1] * 11), 1e-7))
    out = run_under_address_limit(f"""
        import corvalith as cz
        print(len(cz.Source{FIVE_OUTCOMES}.generate_distribution(cz.FockState([1] * 11), 1e-7)))
    """, 2 << 30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"{expected}\n"


def test_generate_distribution_stops_at_ctrl_c_and_puts_the_handler_back():
    # One mode of 25 emissions: 3**25 paths that merge into 51 states, a walk far longer than the test waits.
    run = interrupt_after_start("""
        import signal
        import corvalith as cz
        print("start", flush=True)
        try:
            cz.Source(0.9, 0.05, 1.0, 0.1, False).generate_distribution(cz.FockState([25]))
            print("returned")
        except KeyboardInterrupt as error:
            print("interrupted:", error)
        print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    """)
    assert run.stdout.split("\n")[:2] == ["interrupted: Process interrupted by user.", "True"], run.stderr
