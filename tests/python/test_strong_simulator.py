import copy
import itertools
import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvalith as cz
from child_process import memory_error_under_limit, run_under_address_limit
from amplitude_oracle import amplitude, beam_splitter, natural_order
from circuit_writer import bs_layered_detector as layered_bytes  # serialized detectors (IDetector messages)
from circuit_writer import detector as ppnr_bytes
from haar import haar_unitary
from source_model import emission_probabilities

BACKENDS = [cz.SLOS, cz.SLOS_V2, cz.SLOS_V3, cz.SLAP]


# Independent truth: output distributions from the permanent formula.
def fock_distribution(u, counts):
    m = len(counts)
    return {t: abs(amplitude(u, tuple(counts), t)) ** 2 for t in natural_order(m, sum(counts))}


def convolve(dists):
    out = {}
    for combo in itertools.product(*(d.items() for d in dists)):
        state = tuple(map(sum, zip(*(s for s, _ in combo))))
        out[state] = out.get(state, 0.0) + math.prod(p for _, p in combo)
    return out


def noisy_groups(state):
    """The per-tag groups of a noisy state, read from its ket text, as per-mode count tuples."""
    modes = str(state)[1:-1].split(",")
    groups = {}
    for k, text in enumerate(modes):
        tokens = re.findall(r"(\d*)\{(\d+)\}", text) or ([(text, "0")] if text != "0" else [])
        for count, tag in tokens:
            groups.setdefault(int(tag), [0] * len(modes))[k] += int(count or 1)
    return [tuple(g) for _, g in sorted(groups.items())] or [tuple([0] * len(modes))]


def noisy_distribution(u, state):
    return convolve([fock_distribution(u, g) for g in noisy_groups(state)])


def mix(weighted):
    out = {}
    for w, dist in weighted:
        for s, p in dist.items():
            out[s] = out.get(s, 0.0) + w * p
    total = sum(out.values())
    return {s: p / total for s, p in out.items()}


def as_dict(fsd):
    return {tuple(s): p for s, p in fsd.items()}


def assert_distributions_equal(got, want, tol=1e-10):
    got = as_dict(got)
    want = {s: p for s, p in want.items() if p > 1e-14}
    assert set(got) <= set(want)
    for s, p in want.items():
        assert got.get(s, 0.0) == pytest.approx(p, abs=tol), s


def fock(sim, counts):
    """probs_svd of one Fock state, delivered by a perfect source."""
    return sim.probs_svd(cz.Source(), cz.FockState(counts))


# A source of partly distinguishable photons: its inputs hold several groups.
NOISY_SOURCE = cz.Source(1.0, 0.0, 0.5, 0.0)


def simulator(backend_class, u):
    backend = backend_class()
    backend.set_unitary(np.ascontiguousarray(u, dtype=complex))
    return cz.StrongSimulator(backend)


@pytest.fixture
def bs_sim():
    return simulator(cz.SLOS, beam_splitter())


# Settings of the strong simulator alone; those it shares with SamplingSimulator are tested over both in
# test_simulator_settings.py.

@pytest.mark.parametrize("backend_class", BACKENDS)
def test_constructs_over_every_strong_backend(backend_class):
    sim = cz.StrongSimulator(backend_class())
    assert sim.rel_precision == 1e-6
    assert sim.use_vector_cache is False


def test_copies_keep_the_precision_and_the_vector_cache(bs_sim):
    bs_sim.rel_precision = 1e-3
    bs_sim.use_vector_cache = True
    for clone in (copy.copy(bs_sim), copy.deepcopy(bs_sim)):
        assert (clone.rel_precision, clone.use_vector_cache) == (1e-3, True)
        clone.rel_precision = 1e-2
        clone.use_vector_cache = False
        assert (bs_sim.rel_precision, bs_sim.use_vector_cache) == (1e-3, True)


# Strong simulation against independent truth.

U3 = haar_unitary(3, np.random.default_rng(11))
U4 = haar_unitary(4, np.random.default_rng(12))


def mixed_case():
    inputs = {(1, 1, 0): 0.6, (0, 1, 1): 0.3, (2, 0, 0): 0.1}
    svd = cz.SVDistribution({cz.FockState(list(s)): p for s, p in inputs.items()})
    return U3, svd, mix([(p, fock_distribution(U3, s)) for s, p in inputs.items()])


def noisy_case():
    inputs = {"|{0},{1},{0},0>": 0.7, "|{0}{1},0,0,{2}>": 0.3}
    svd = cz.SVDistribution({cz.NoisyFockState(s): p for s, p in inputs.items()})
    return U4, svd, mix([(p, noisy_distribution(U4, cz.NoisyFockState(s))) for s, p in inputs.items()])


def source_case():
    # The source's arrangements, each a list of groups of indistinguishable photons with its probability.
    source = cz.Source(0.9, 0.05, 0.8, 0.1)
    expected = cz.FockState([1, 1, 0, 0])
    arrangements = [(p, [tuple(g) for g in groups]) for groups, p in source.create_simple_iterator(expected, 0)]
    want = mix([(p, convolve([fock_distribution(U4, g) for g in groups])) for p, groups in arrangements])
    return U4, (source, expected), want


@pytest.mark.parametrize("vector_cache", [False, True], ids=["indexed", "vector"])
@pytest.mark.parametrize("backend_class", BACKENDS)
@pytest.mark.parametrize("case", [mixed_case, noisy_case, source_case])
def test_output_distribution_matches_the_permanent_formula(backend_class, vector_cache, case):
    u, inputs, want = case()
    sim = simulator(backend_class, u)
    sim.use_vector_cache = vector_cache
    sim.rel_precision = 1e-12
    got = sim.probs_svd(*inputs) if isinstance(inputs, tuple) else sim.probs_svd(inputs)
    assert isinstance(got, cz.FSDistribution)
    assert_distributions_equal(got, want)
    assert sim.get_logical_perf() == pytest.approx(1.0)


def distinguishable_ket(m, modes):
    """The noisy ket of one photon in each of `modes`, every photon with a tag of its own."""
    texts = ["0"] * m
    for tag, mode in enumerate(modes, start=1):
        texts[mode] = "{%d}" % tag
    return "|" + ",".join(texts) + ">"


def one_photon_distribution(u, mode):
    m = len(u)
    return {tuple(int(k == out) for k in range(m)): abs(u[out, mode]) ** 2 for out in range(m)}


# Output states wide enough that their per-mode photon counts fill more than 64 and more than 128 bits.
@pytest.mark.parametrize("vector_cache", [False, True], ids=["indexed", "vector"])
@pytest.mark.parametrize(("m", "modes"), [
    pytest.param(33, [0, 1], id="two-photons-33-modes"),
    pytest.param(40, [0, 5, 39], id="three-photons-40-modes"),
    pytest.param(65, [0, 64], id="two-photons-65-modes"),
])
def test_distinguishable_photons_on_many_modes(m, modes, vector_cache):
    u = haar_unitary(m, np.random.default_rng(m))
    sim = simulator(cz.SLOS, u)
    sim.use_vector_cache = vector_cache
    sim.rel_precision = 1e-12
    got = sim.probs_svd(cz.SVDistribution({cz.NoisyFockState(distinguishable_ket(m, modes)): 1.0}))
    assert_distributions_equal(got, convolve([one_photon_distribution(u, k) for k in modes]))


def pruned_recombination(u, arrangements, threshold):
    """The recombination written out: each arrangement's groups combined depth first in their order, a branch
    dropped as soon as its running product falls below 0.1 * threshold / p; returns the products weighted by p,
    unnormalised."""
    out = {}
    for p, groups in arrangements:
        t = 0.1 * threshold / p
        levels = [list(fock_distribution(u, g).items()) for g in groups]
        product = {}

        def walk(j, partial, a):
            for state, q in levels[j]:
                b = q if j == 0 else a * q
                if b < t:
                    continue
                merged = state if j == 0 else tuple(map(sum, zip(partial, state)))
                if j + 1 == len(levels):
                    product[merged] = product.get(merged, 0.0) + b
                else:
                    walk(j + 1, merged, b)

        walk(0, None, 1.0)
        for state, v in product.items():
            out[state] = out.get(state, 0.0) + v * p
    return out


@pytest.mark.parametrize("vector_cache", [False, True], ids=["indexed", "vector"])
@pytest.mark.parametrize("rel_precision", [1e-2, 1e-4])
def test_pruned_recombination_of_a_source(rel_precision, vector_cache):
    u = haar_unitary(5, np.random.default_rng(5))
    source, expected = cz.Source(0.9, 0.05, 0.6, 0.1), cz.FockState([1, 1, 1, 0, 0])
    iterator = source.create_simple_iterator(expected, 0)
    threshold = max(iterator.max_p * rel_precision, 1e-16)
    iterator.prob_threshold = threshold
    arrangements = [(p, [tuple(g) for g in groups]) for groups, p in iterator]
    kept = pruned_recombination(u, arrangements, threshold)
    sim = simulator(cz.SLOS, u)
    sim.use_vector_cache = vector_cache
    sim.rel_precision = rel_precision
    got = sim.probs_svd(source, expected)
    total = sum(kept.values())
    assert_distributions_equal(got, {s: v / total for s, v in kept.items()}, tol=1e-12)
    assert sim.get_logical_perf() == pytest.approx(total / iterator.physical_perf, rel=1e-12)


def test_hong_ou_mandel(bs_sim):
    out = fock(bs_sim, [1, 1])
    assert as_dict(out) == pytest.approx({(2, 0): 0.5, (0, 2): 0.5})
    assert bs_sim.get_physical_perf() == 1.0
    assert bs_sim.get_logical_perf() == pytest.approx(1.0)


def test_distinguishable_photons_do_not_bunch(bs_sim):
    out = bs_sim.probs_svd(cz.SVDistribution({cz.NoisyFockState("|{0},{1}>"): 1.0}))
    assert as_dict(out) == pytest.approx({(2, 0): 0.25, (1, 1): 0.5, (0, 2): 0.25})


def test_superposed_components_interfere(bs_sim):
    sv = cz.FockState([1, 0]) + cz.FockState([0, 1])
    out = bs_sim.probs_svd(cz.SVDistribution(sv))
    assert as_dict(out) == pytest.approx({(1, 0): 1.0}, abs=1e-12)


def test_superposed_noisy_input_with_a_vacuum_component(bs_sim):
    # |{1},0> + vacuum: the vacuum keeps its half of the amplitude as a group of its own.
    sv = cz.NoisyFockState("|{1},0>") + cz.NoisyFockState("|0,0>")
    out = bs_sim.probs_svd(cz.SVDistribution(sv))
    assert as_dict(out) == pytest.approx({(0, 0): 0.5, (1, 0): 0.25, (0, 1): 0.25})


def state_vector(terms):
    """The superposition of (counts, amplitude) terms, as Python code writes it: scaled states added up."""
    vectors = [cz.StateVector(cz.FockState(list(s))) * a for s, a in terms]
    return sum(vectors[1:], vectors[0])


def vector_distribution(u, terms):
    """The output distribution of the superposition of (counts, amplitude) terms of one photon count, the vector
    normalised first."""
    norm = math.sqrt(sum(abs(a) ** 2 for _, a in terms))
    m, n = len(terms[0][0]), sum(terms[0][0])
    return {t: abs(sum(a / norm * amplitude(u, s, t) for s, a in terms)) ** 2 for t in natural_order(m, n)}


@pytest.mark.parametrize("partner", [
    pytest.param([((2, 0), 1.0)], id="mixed"),
    pytest.param([((2, 0), 2.0), ((0, 2), 2.0j)], id="superposed"),
])
@pytest.mark.parametrize("factor", [1.0, 0.5, -0.3j], ids=["unit", "half", "phase"])
def test_every_input_vector_counts_as_normalised(bs_sim, partner, factor):
    # A one-component vector weighs its probability whichever computation its partner entry selects: a global
    # factor is no probability.
    lone = [((1, 0), factor)]
    svd = cz.SVDistribution({state_vector(lone): 0.5, state_vector(partner): 0.5})
    u = beam_splitter()
    want = mix([(0.5, vector_distribution(u, lone)), (0.5, vector_distribution(u, partner))])
    assert_distributions_equal(bs_sim.probs_svd(svd), want)
    assert bs_sim.get_logical_perf() == pytest.approx(1.0)


def test_heralds_with_the_mask_and_without_heralded_modes(bs_sim):
    bs_sim.heralds = {1: 0}
    out = fock(bs_sim, [1, 0])
    assert as_dict(out) == pytest.approx({(1, 0): 1.0})
    assert bs_sim.get_logical_perf() == pytest.approx(0.5)
    bs_sim.keep_heralds = False
    out = fock(bs_sim, [1, 0])
    assert as_dict(out) == pytest.approx({(1,): 1.0})


def test_postselection_rejecting_everything(bs_sim):
    bs_sim.postselect = cz.PostSelect("[0] == 2")
    with pytest.raises(RuntimeError, match="Unable to normalize an empty distribution"):
        fock(bs_sim, [1, 0])
    assert bs_sim.get_logical_perf() == pytest.approx(0.0, abs=1e-12)


def test_photon_floor_on_mixed_inputs(bs_sim):
    bs_sim.min_photons_filter = 2
    out = bs_sim.probs_svd(cz.SVDistribution({cz.FockState([1, 1]): 0.25, cz.FockState([1, 0]): 0.75}))
    assert as_dict(out) == pytest.approx({(2, 0): 0.5, (0, 2): 0.5})
    assert bs_sim.get_physical_perf() == pytest.approx(0.25)
    assert bs_sim.get_logical_perf() == pytest.approx(1.0)


def test_photon_floor_on_source_inputs(bs_sim):
    bs_sim.min_photons_filter = 2
    out = bs_sim.probs_svd(cz.Source(1.0, 0.0, 1.0, 0.5), cz.FockState([1, 1]))  # each photon lost half the time
    assert as_dict(out) == pytest.approx({(2, 0): 0.5, (0, 2): 0.5})
    assert bs_sim.get_physical_perf() == pytest.approx(0.25)
    assert bs_sim.get_logical_perf() == pytest.approx(1.0)


def test_detectors_from_bytes_act_on_the_output(bs_sim):
    bs_sim.set_detectors([ppnr_bytes(0, 1, 1.0)] * 2)  # threshold detectors
    out = fock(bs_sim, [1, 1])
    assert as_dict(out) == pytest.approx({(1, 0): 0.5, (0, 1): 0.5})
    bs_sim.set_detectors([ppnr_bytes(0, 0, 0.5)] * 2)  # each photon seen half of the time
    bs_sim.min_photons_filter = 1
    out = fock(bs_sim, [1, 0])
    assert as_dict(out) == pytest.approx({(1, 0): 0.5, (0, 1): 0.5})
    assert bs_sim.get_physical_perf() == pytest.approx(0.5)
    bs_sim.set_detectors([layered_bytes(1, 0.5)] * 2)
    bs_sim.min_photons_filter = 0
    out = fock(bs_sim, [1, 1])
    assert as_dict(out) == pytest.approx({(2, 0): 0.25, (1, 0): 0.25, (0, 2): 0.25, (0, 1): 0.25})


def test_differentiate_perf_moves_herald_losses_to_the_logical_figure():
    sim = simulator(cz.SLOS, np.eye(2))
    sim.set_detectors([ppnr_bytes(0, 0, 0.5)] * 2)
    sim.heralds = {1: 1}
    fock(sim, [1, 1])
    together = (sim.get_physical_perf(), sim.get_logical_perf())
    sim.differentiate_perf = True
    fock(sim, [1, 1])
    apart = (sim.get_physical_perf(), sim.get_logical_perf())
    assert together == pytest.approx((0.5, 1.0))
    # Without the herald test during detection only the photon floor (the heralded photon counts) acts.
    assert apart == pytest.approx((0.75, 2 / 3))
    assert together[0] * together[1] == pytest.approx(apart[0] * apart[1])


def test_detector_count_is_checked_before_source_work(bs_sim):
    bs_sim.set_detectors([b""] * 3)
    with pytest.raises(ValueError, match=re.escape("State length (2) and detector count (3) do not match")):
        bs_sim.probs_svd(cz.Source(), cz.FockState([1, 1]))


def test_detector_count_is_checked_after_reduction(bs_sim):
    bs_sim.set_detectors([b""] * 3)
    with pytest.raises(ValueError, match="Received empty state vector"):
        bs_sim.probs_svd(cz.SVDistribution({cz.StateVector(): 1.0}))
    with pytest.raises(ValueError, match=re.escape("State length (-1) and detector count (3) do not match")):
        bs_sim.probs_svd(cz.SVDistribution())


@pytest.mark.parametrize(("svd", "error"), [
    pytest.param(lambda: cz.SVDistribution({cz.AnnotatedFockState("|{P:H},0>"): 1.0}), ValueError, id="mixed"),
    pytest.param(lambda: cz.SVDistribution({cz.StateVector(cz.AnnotatedFockState("|{P:H},0>"))
                                            + cz.StateVector(cz.AnnotatedFockState("|0,{P:H}>")): 1.0}),
                 ValueError, id="superposed"),
    pytest.param(lambda: cz.SVDistribution({cz.StateVector(cz.FockState([1, 0]))
                                            + cz.StateVector(cz.AnnotatedFockState("|0,{P:H}>")): 1.0}),
                 ValueError, id="superposed-with-plain"),
    # An annotated state alone in its vector meets the refusal only once a superposition makes the run superposed.
    pytest.param(lambda: cz.SVDistribution({cz.StateVector(cz.AnnotatedFockState("|{P:H},0>")): 0.5,
                                            cz.StateVector(cz.FockState([1, 0]))
                                            + cz.StateVector(cz.FockState([0, 1])): 0.5}),
                 ValueError, id="beside-a-superposition"),
])
def test_annotated_inputs_are_refused(bs_sim, svd, error):
    with pytest.raises(Exception) as raised:
        bs_sim.probs_svd(svd())
    assert (raised.type, str(raised.value)) == (error, "Got an annotated fock state, which can't be simulated")


def test_herald_or_postselect_beyond_the_modes_is_refused(bs_sim):
    bs_sim.heralds = {5: 0}
    with pytest.raises(ValueError, match="Herald on mode 5 is outside the 2 modes of the input"):
        fock(bs_sim, [1, 0])
    bs_sim.heralds = {}
    bs_sim.postselect = cz.PostSelect("[4] == 0")
    with pytest.raises(ValueError, match="Post-selection on mode 4 is outside the 2 modes of the input"):
        bs_sim.probs_svd(cz.Source(), cz.FockState([1, 0]))


def test_none_arguments_raise_type_error(bs_sim):
    with pytest.raises(TypeError):
        bs_sim.probs_svd(None)
    with pytest.raises(TypeError):
        bs_sim.probs_svd(cz.Source(), None)
    with pytest.raises(TypeError):
        bs_sim.probs_svd(source=cz.Source(), expected_input=cz.FockState([1, 0]))


# Progress and cancellation.

def test_progress_call_sequence(bs_sim):
    calls = []
    bs_sim.callback_interval = 0
    bs_sim.progress_callback = lambda p, m: calls.append((p, m))
    bs_sim.probs_svd(cz.SVDistribution({cz.NoisyFockState("|{0},{1}>"): 1.0}))
    assert calls == [(0.0, "Computing probability distributions..."),
                     (0.25, "Computing probability distributions..."),
                     (1.0, "Recombining distributions...")]


@pytest.mark.parametrize(("result", "error", "message"), [
    pytest.param(True, KeyboardInterrupt, "Cancel requested.", id="true"),
    pytest.param("yes", RuntimeError, "Unable to cast Python instance of type ", id="str"),
])
def test_callback_results(bs_sim, result, error, message):
    bs_sim.callback_interval = 0
    bs_sim.progress_callback = lambda p, m: result
    with pytest.raises(error, match=re.escape(message)):
        bs_sim.probs_svd(NOISY_SOURCE, cz.FockState([1, 1]))


def test_raising_callback_passes_its_exception(bs_sim):
    def callback(p, m):
        raise ZeroDivisionError("from the callback")

    bs_sim.callback_interval = 0
    bs_sim.progress_callback = callback
    with pytest.raises(ZeroDivisionError, match="from the callback"):
        bs_sim.probs_svd(NOISY_SOURCE, cz.FockState([1, 1]))


IDENTITY_RUN_SOURCE = (0.9, 0.05, 0.8, 0.1)


def identity_run(photons):
    """A child's strong simulation of every arrangement of one photon a mode from a noisy source through the
    identity, five outcomes an emission, leaving its distribution in `d`. OpenBLAS keeps to one thread, so that
    the child's own address space does not grow with the machine's cores."""
    return f"""
        import os
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
        import numpy as np
        import corvalith as cz
        backend = cz.SLOS()
        backend.set_unitary(np.eye({photons}, dtype=complex))
        sim = cz.StrongSimulator(backend)
        sim.rel_precision = 1e-300
        d = sim.probs_svd(cz.Source{IDENTITY_RUN_SOURCE}, cz.FockState([1] * {photons}))
    """


@pytest.mark.parametrize(("photons", "limit"), [
    pytest.param(14, 2 << 30, id="fourteen-photons"),
    # The 1,743,222 arrangements of nine photons take the process to about 600 MiB of address space at their peak.
    pytest.param(9, 500 << 20, id="nine-photons-just-over"),
])
def test_source_inputs_that_memory_cannot_hold_are_refused_before_they_are_collected(photons, limit):
    # Every arrangement above the floor threshold: counted, then refused under an address-space limit before any is
    # collected; a failed allocation would raise MemoryError with another message.
    message = memory_error_under_limit(identity_run(photons), limit)
    assert re.fullmatch(r"probs_svd: the \d+ inputs of the source need \d+ bytes, which memory cannot hold",
                        message), message


def test_source_inputs_that_memory_can_hold_are_computed():
    # The arrangements of nine photons take the process to about 600 MiB of address space at their peak: computed
    # under 1000 MiB. Through the identity, each mode keeps what its emission delivered.
    out = run_under_address_limit(identity_run(9) + """
        print(d[cz.FockState([0] * 9)], d[cz.FockState([1] * 9)])
    """, 1000 << 20)
    assert out.returncode == 0, out.stderr
    vacuum, one_each = map(float, out.stdout.split())
    p = emission_probabilities(*IDENTITY_RUN_SOURCE)
    assert vacuum == pytest.approx(p["vacuum"] ** 9, rel=1e-9)
    assert one_each == pytest.approx((p["signal"] + p["noise"]) ** 9, rel=1e-9)


def test_ctrl_c_cancels_and_restores_the_handler():
    script = textwrap.dedent("""
        import os, signal
        import numpy as np
        import corvalith as cz
        backend = cz.SLOS()
        backend.set_unitary(np.eye(2, dtype=complex))
        sim = cz.StrongSimulator(backend)
        sim.callback_interval = 0
        sim.progress_callback = lambda p, m: os.kill(os.getpid(), signal.SIGINT) or False
        try:
            sim.probs_svd(cz.Source(1.0, 0.0, 0.5, 0.0), cz.FockState([1, 1]))
        except KeyboardInterrupt as e:
            print("interrupted:", e)
        print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.split("\n")[:2] == ["interrupted: Cancel requested.", "True"], out.stderr


BUSY = ("StrongSimulator.probs_svd: the simulator is already running a computation (called again from a progress "
        "callback or from another thread)")


@pytest.mark.parametrize("where", ["callback", "thread"])
def test_second_call_while_one_runs_is_refused(bs_sim, second_call, where):
    errors = []

    def attempt():
        try:
            bs_sim.probs_svd(NOISY_SOURCE, cz.FockState([1, 1]))
        except RuntimeError as e:
            errors.append(str(e))

    bs_sim.callback_interval = 0
    bs_sim.progress_callback = second_call(where, attempt)
    first = as_dict(bs_sim.probs_svd(NOISY_SOURCE, cz.FockState([1, 1])))
    assert errors == [BUSY]
    bs_sim.progress_callback = None
    assert as_dict(bs_sim.probs_svd(NOISY_SOURCE, cz.FockState([1, 1]))) == pytest.approx(first)  # not left running


@pytest.mark.parametrize("where", ["callback", "thread"])
def test_second_simulator_on_a_back_end_that_computes_is_refused(second_call, where):
    # At every report the second simulator would move the shared back-end's input state and herald mask under the
    # first run.
    backend = cz.SLOS()
    backend.set_unitary(haar_unitary(4, 5))
    sim = cz.StrongSimulator(backend)
    sim.heralds = {3: 0}
    source = cz.Source(0.9, indistinguishability=0.8)
    alone = as_dict(sim.probs_svd(source, cz.FockState([1, 1, 1, 0])))
    other = copy.copy(sim)
    other.heralds = {}
    errors = []

    def attempt():
        try:
            other.probs_svd(cz.SVDistribution({cz.FockState([0, 0, 1, 1]): 1.0}))
        except RuntimeError as e:
            errors.append(str(e))

    sim.callback_interval = 0
    sim.progress_callback = second_call(where, attempt, every=True)
    assert as_dict(sim.probs_svd(source, cz.FockState([1, 1, 1, 0]))) == pytest.approx(alone, abs=1e-15)
    assert errors and set(errors) == {BUSY.replace("the simulator", "the back-end")}
    assert other.probs_svd(cz.SVDistribution({cz.FockState([0, 0, 1, 1]): 1.0}))  # the back-end is free again


# Calls on the back-end from a probs_svd progress callback: the setters would change the run, and the result calls
# would fill the back-end's caches under it, so all are refused (True); the reads stay allowed (False). The run sets
# a herald mask, so that set_mask(None) would move its probabilities.
CALLS_DURING_A_RUN = {
    "set_unitary": (True, lambda b: b.set_unitary(haar_unitary(4, 6))),
    "set_input_state": (True, lambda b: b.set_input_state(cz.FockState([0, 1, 1, 0]))),
    "set_mask": (True, lambda b: b.set_mask(None)),
    "all_amplitudes": (True, lambda b: b.all_amplitudes()),
    "all_probabilities": (True, lambda b: b.all_probabilities()),
    "distribution": (True, lambda b: b.distribution()),
    "copy": (False, lambda b: copy.copy(b).set_input_state(cz.FockState([1, 1, 0, 0]))),  # a copy starts idle
    "deepcopy": (False, lambda b: copy.deepcopy(b).set_input_state(cz.FockState([1, 1, 0, 0]))),
}
FILTERED_CALLS = {
    "set_post_select": (True, lambda b: b.set_post_select(cz.PostSelect("[0] == 1"))),
    "set_backward": (True, lambda b: b.set_backward(True)),
    "get_states": (True, lambda b: b.get_states()),
    "get_index": (False, lambda b: b.get_index(cz.FockState([1, 1, 0, 0]))),
}
SLAP_CALLS = {
    "add_feed_forward_config": (True, lambda b: b.add_feed_forward_config(
        cz.ConfiguratorMap(0, 0, 1, {(1,): -np.eye(2)}, np.eye(2)))),
    "add_feed_forward_config.block": (True, lambda b: b.add_feed_forward_config((haar_unitary(2, 8), 1))),
    "reset_feed_forward": (True, lambda b: b.reset_feed_forward()),
}
BACKEND_CALLS = {cz.SLOS: CALLS_DURING_A_RUN, cz.SLOS_V2: CALLS_DURING_A_RUN | FILTERED_CALLS,
                 cz.SLOS_V3: CALLS_DURING_A_RUN | FILTERED_CALLS, cz.SLAP: CALLS_DURING_A_RUN | SLAP_CALLS}


def detected_single_group(sim):
    sim.set_detectors([ppnr_bytes(0, 0, 0.5)] * 4)
    return sim.probs_svd(cz.SVDistribution({cz.FockState([1, 1, 1, 0]): 1.0}))


# The ways a run drives its back-end: probabilities of photon groups, amplitudes of superposed components, and the
# distribution of a lone group, whose run reports progress only from the detector stage, once the back-end has
# computed: the claim lasts until the run ends.
RUNS = {
    "groups": lambda sim: sim.probs_svd(cz.Source(0.9, indistinguishability=0.8), cz.FockState([1, 1, 1, 0])),
    "superposed": lambda sim: sim.probs_svd(cz.SVDistribution(cz.FockState([1, 1, 1, 0]) + cz.FockState([0, 1, 1, 1]))),
    "single-group-detected": detected_single_group,
}


@pytest.mark.parametrize("where", ["callback", "thread"])
@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize(("backend_class", "name"), [
    pytest.param(cls, name, id=f"{cls.__name__}-{name}") for cls, calls in BACKEND_CALLS.items() for name in calls])
def test_back_end_refuses_changes_while_a_simulator_computes_with_it(second_call, recorded, where, run, backend_class,
                                                                     name):
    refused, call = BACKEND_CALLS[backend_class][name]

    def simulator():
        backend = backend_class()
        backend.set_unitary(haar_unitary(4, 5))
        if backend_class is cz.SLAP:
            backend.add_feed_forward_config((haar_unitary(2, 7), 2))  # so that reset_feed_forward would show
        sim = cz.StrongSimulator(backend)
        sim.heralds = {3: 0}
        sim.callback_interval = 0
        return backend, sim

    alone, sim = simulator()
    undisturbed = as_dict(RUNS[run](sim))
    backend, sim = simulator()
    attempt, outcomes = recorded(lambda: call(backend))
    sim.progress_callback = second_call(where, attempt, every=True)
    assert as_dict(RUNS[run](sim)) == pytest.approx(undisturbed, abs=1e-15)
    call_name = f"{backend_class.__name__}.{name.split('.')[0]}"
    refusal = BUSY.replace("StrongSimulator.probs_svd", call_name).replace("the simulator", "the back-end")
    assert len(outcomes) > 1 and set(outcomes) == {refusal if refused else "allowed"}
    # The back-end holds what the undisturbed run left it, and takes changes again.
    assert backend.all_probabilities() == pytest.approx(alone.all_probabilities(), abs=1e-15)
    call(backend)


def test_callback_rewriting_every_setting_affects_the_next_run_only(bs_sim):
    plain = as_dict(bs_sim.probs_svd(NOISY_SOURCE, cz.FockState([1, 1])))

    def callback(p, m):
        bs_sim.heralds = {0: 2}
        bs_sim.postselect = cz.PostSelect("[1] == 2")
        bs_sim.set_detectors([ppnr_bytes(0, 1, 1.0)] * 2)
        bs_sim.min_photons_filter = 5
        bs_sim.keep_heralds = False
        bs_sim.use_vector_cache = True
        bs_sim.progress_callback = None
        return False

    bs_sim.callback_interval = 0
    bs_sim.progress_callback = callback
    assert as_dict(bs_sim.probs_svd(NOISY_SOURCE, cz.FockState([1, 1]))) == pytest.approx(plain)
    assert bs_sim.heralds == {0: 2} and bs_sim.min_photons_filter == 5

