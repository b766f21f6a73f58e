import collections
import copy
import itertools
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from child_process import interrupt_after_start
from haar import haar_unitary

import corvalith as cz

HADAMARD = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


@pytest.fixture
def config():
    saved = (cz.Config.compute_max_thread_count, cz.Config.use_single_precision, cz.Config.unitary_check_precision)
    yield cz.Config
    cz.Config.compute_max_thread_count, cz.Config.use_single_precision, cz.Config.unitary_check_precision = saved


def sampler(u, counts):
    c = cz.Clifford2017()
    c.set_unitary(u)
    c.set_input_state(cz.FockState(list(counts)))
    return c


def modes_of(counts):
    return [mode for mode, k in enumerate(counts) for _ in range(k)]


def exact_distribution(u, counts):
    """Every output state of the input's photons with |perm(U[out, in])|^2 / prod(n_i!) prod(m_j!)."""
    inputs = modes_of(counts)
    norm_in = math.prod(math.factorial(k) for k in counts)
    m = len(counts)
    out = {}
    for outputs in itertools.combinations_with_replacement(range(m), len(inputs)):
        sub = np.ascontiguousarray(u[np.ix_(outputs, inputs)], dtype=complex)
        occupation = [outputs.count(j) for j in range(m)]
        norm_out = math.prod(math.factorial(k) for k in occupation)
        out[cz.FockState(occupation)] = abs(cz.permanent_cx(sub)) ** 2 / (norm_in * norm_out)
    return out


def test_new_object_samples_the_empty_state():
    c = cz.Clifford2017()
    assert c.sample() == cz.FockState()
    assert c.samples(2) == cz.BSSamples([cz.FockState(), cz.FockState()])
    assert isinstance(c.samples(0), cz.BSSamples) and len(c.samples(0)) == 0


def test_vacuum_input_is_returned_without_size_test():
    vacuum = cz.FockState([0, 0, 0])
    c = sampler(HADAMARD, [0, 0, 0])
    assert c.sample() == vacuum
    assert c.samples(3) == cz.BSSamples([vacuum] * 3)


def test_count_zero_gives_an_empty_list():
    assert len(sampler(HADAMARD, [1, 1]).samples(0)) == 0


@pytest.mark.parametrize("threads", [1, 4], ids=["1-thread", "4-threads"])
@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
def test_hong_ou_mandel_never_gives_one_one(config, single, threads):
    config.use_single_precision = single
    config.compute_max_thread_count = threads
    cz.set_seed(21)
    counts = collections.Counter(sampler(HADAMARD, [1, 1]).samples(4000))
    assert set(counts) == {cz.FockState([2, 0]), cz.FockState([0, 2])}
    assert abs(counts[cz.FockState([2, 0])] - 2000) < 200  # sd 32


@pytest.mark.parametrize(("perm", "counts"), [
    pytest.param([0, 1], [2, 0], id="identity-bunched"),
    pytest.param([2, 0, 1], [2, 0, 1], id="cycle"),
    pytest.param([3, 2, 1, 0], [1, 0, 2, 1], id="reversal"),
])
def test_permutation_matrix_moves_photons_from_column_to_row(perm, counts):
    u = np.zeros((len(perm), len(perm)))
    u[perm, range(len(perm))] = 1  # input mode i goes to output mode perm[i]
    expected = [0] * len(perm)
    for i, k in enumerate(counts):
        expected[perm[i]] += k
    assert set(sampler(u, counts).samples(50)) == {cz.FockState(expected)}


@pytest.mark.parametrize("threads", [1, 3], ids=["1-thread", "3-threads"])
@pytest.mark.parametrize("single", [False, True], ids=["double", "single"])
@pytest.mark.parametrize("counts", [
    pytest.param([0, 1, 0, 0], id="one-photon"),
    pytest.param([1, 1, 1, 0], id="three-photons"),
    pytest.param([0, 2, 1, 1], id="bunched-input"),
])
def test_frequencies_match_exact_probabilities(config, rng, counts, single, threads):
    config.use_single_precision = single
    config.compute_max_thread_count = threads
    u = haar_unitary(len(counts), rng)
    exact = exact_distribution(u, counts)
    assert sum(exact.values()) == pytest.approx(1, abs=1e-12)
    cz.set_seed(5)
    draws = 40_000
    seen = collections.Counter(sampler(u, counts).samples(draws))
    assert set(seen) <= set(exact)
    total_variation = 0.5 * sum(abs(seen[s] / draws - p) for s, p in exact.items())
    assert total_variation < 0.025  # about 0.01 expected
    for state, p in exact.items():
        assert abs(seen[state] / draws - p) <= 5 * math.sqrt(p * (1 - p) / draws) + 1 / draws, state


def test_one_sample_at_a_time_matches_exact_probabilities(rng):
    u = haar_unitary(3, rng)
    exact = exact_distribution(u, [1, 1, 0])
    cz.set_seed(9)
    c = sampler(u, [1, 1, 0])
    seen = collections.Counter(c.sample() for _ in range(20_000))
    assert 0.5 * sum(abs(seen[s] / 20_000 - p) for s, p in exact.items()) < 0.03


def test_same_seed_and_one_thread_repeat_the_samples(config, rng):
    config.compute_max_thread_count = 1
    c = sampler(haar_unitary(6, rng), [1, 1, 0, 1, 0, 1])
    cz.set_seed(11)
    first = c.samples(40)
    singles = [c.sample() for _ in range(5)]
    cz.set_seed(11)
    assert c.samples(40) == first
    assert [c.sample() for _ in range(5)] == singles
    cz.set_seed(12)
    assert c.samples(40) != first


def test_precision_switch_draws_the_same_samples_up_to_rounding(config, rng):
    config.compute_max_thread_count = 1
    c = sampler(haar_unitary(5, rng), [1, 0, 1, 1, 0])
    found = []
    for single in (False, True, False):
        config.use_single_precision = single
        cz.set_seed(17)
        found.append(c.samples(200))
    assert found[2] == found[0]
    assert sum(a == b for a, b in zip(found[0], found[1])) >= 195


@pytest.mark.parametrize("threads", [1, 2, 0, -1, 100_000], ids=["one", "two", "hardware", "negative", "huge"])
def test_any_thread_setting_draws_count_samples(config, threads):
    c = sampler(HADAMARD, [1, 1])
    c.samples(10)
    config.compute_max_thread_count = threads  # the pool is rebuilt at the next call
    result = c.samples(1000)
    assert len(result) == 1000
    assert set(result) <= {cz.FockState([2, 0]), cz.FockState([0, 2])}


@pytest.mark.parametrize("clone", [copy.copy, lambda c: copy.deepcopy(c, {})], ids=["copy", "deepcopy"])
def test_copies_sample_the_same_experiment(config, rng, clone):
    config.compute_max_thread_count = 1
    c = sampler(haar_unitary(4, rng), [1, 0, 1, 1])
    cz.set_seed(3)
    drawn = c.samples(30)
    twin = clone(c)
    c.set_input_state(cz.FockState([1, 0, 0, 0]))
    cz.set_seed(3)
    assert twin.samples(30) == drawn


def test_one_dimensional_unitary_is_one_column():
    c = cz.Clifford2017()
    c.set_unitary(np.array([1]))
    c.set_input_state(cz.FockState([3]))
    assert c.sample() == cz.FockState([3])


def test_refused_unitary_keeps_the_previous_one():
    c = sampler(HADAMARD, [1, 1])
    with pytest.raises(RuntimeError, match="^Matrix is not unitary$"):
        c.set_unitary([[1, 1], [0, 1]])
    assert c.sample() in (cz.FockState([2, 0]), cz.FockState([0, 2]))


ISOMETRY = np.array([[1, 0], [0, 1], [0, 0]], dtype=complex)  # orthonormal columns, fewer columns than rows


@pytest.mark.parametrize(("unitary", "counts"), [
    pytest.param(HADAMARD, [1, 0, 1], id="more-modes-than-rows"),
    pytest.param(np.eye(3), [1, 1], id="fewer-modes-than-rows"),
    pytest.param(ISOMETRY, [1, 1, 0], id="fewer-columns-than-rows"),
    pytest.param(ISOMETRY, [0, 0, 1], id="occupied-mode-without-column"),
])
@pytest.mark.parametrize("call", [lambda c: c.sample(), lambda c: c.samples(4)], ids=["sample", "samples"])
def test_size_mismatch_is_refused_when_sampling(unitary, counts, call):
    c = sampler(unitary, counts)  # the setters accept both
    with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
        call(c)


def test_more_photons_than_the_walks_count_are_refused():
    c = sampler(np.eye(2), [40, 24])
    with pytest.raises(ValueError, match="^Clifford2017: at most 63 photons can be sampled$"):
        c.samples(1)


def test_all_zero_weights_raise(config):
    # Columns of norm 1e-100 pass a loose test, but every two-photon amplitude squared underflows to 0.
    config.unitary_check_precision = 1e300
    c = sampler(np.eye(2) * 1e-100, [1, 1])
    for call in (c.sample, lambda: c.samples(3)):
        with pytest.raises(RuntimeError, match="every output mode has probability 0"):
            call()


@pytest.mark.parametrize(("call", "message"), [
    pytest.param(lambda c: c.samples(2.0), "incompatible function arguments", id="float-count"),
    pytest.param(lambda c: c.samples(-1), "incompatible function arguments", id="negative-count"),
    pytest.param(lambda c: c.samples(2**32), "incompatible function arguments", id="huge-count"),
    pytest.param(lambda c: c.set_unitary(np.zeros((2, 2, 2))), "incompatible function arguments", id="3d-unitary"),
    pytest.param(lambda c: c.set_unitary("ab"), "incompatible function arguments", id="text-unitary"),
    pytest.param(lambda c: c.set_input_state("|1,1>"), "incompatible function arguments", id="text-state"),
    pytest.param(lambda c: c.set_input_state([1, 1]), "incompatible function arguments", id="list-state"),
    pytest.param(lambda c: c.__deepcopy__([]), "incompatible function arguments", id="memo-not-dict"),
])
def test_bad_arguments_raise_type_error(call, message):
    with pytest.raises(TypeError, match=message):
        call(sampler(HADAMARD, [1, 1]))


POOL_LOG_CHILD = textwrap.dedent("""
    import numpy as np
    import corvalith as cz

    cz.logging.initialize()
    cz.logging.enable_console()
    cz.logging.set_level(cz.logging.level.debug, cz.logging.channel.general)
    c = cz.Clifford2017()
    c.set_unitary(np.eye(2))
    c.set_input_state(cz.FockState([1, 1]))
    cz.Config.compute_max_thread_count = 3
    c.samples(4)
    c.sample()                                   # same configuration: the pool stays
    cz.Config.unitary_check_precision = 1e-4
    c.samples(4)                                 # only the tolerance changed: the pool stays
    cz.Config.compute_max_thread_count = -1
    c.samples(4)                                 # negative: the hardware's thread count
    cz.Config.use_single_precision = True
    c.sample()
    copy_of = c.__copy__()
    copy_of.sample()                             # a copy builds a pool of its own
""")


def test_pool_is_built_once_per_configuration():
    out = subprocess.run([sys.executable, "-c", POOL_LOG_CHILD], capture_output=True, text=True, timeout=60)
    hardware = os.cpu_count()
    assert out.stdout.splitlines() == [f"[debug] Clifford2017: Using {t} threads to compute samples"
                                       for t in (3, hardware, hardware, hardware)]


CTRL_C_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import corvalith as cz

    cz.Config.compute_max_thread_count = 2
    c = cz.Clifford2017()
    q, _ = np.linalg.qr(np.random.default_rng(0).normal(size=(64, 64)))
    c.set_unitary(q)
    c.set_input_state(cz.FockState([1, 1] + [0] * 62))  # two photons: no sub-permanent walk to interrupt
    print("start", flush=True)
    result = c.samples(4_000_000_000)
    print("returned", len(result), flush=True)
""")


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child process")
def test_ctrl_c_returns_the_samples_drawn_so_far():
    run = interrupt_after_start(CTRL_C_CHILD)  # well inside samples(), which takes minutes for this count
    assert run.returncode == 0
    words = run.stdout.split()
    assert words[0] == "returned" and 0 < int(words[1]) < 4_000_000_000
