"""SamplingSimulator: samples against the exact distribution, shots and the performance figures, the checks before
the workers start, progress and stop, the distribution overload. The settings it shares with StrongSimulator are
tested over both in test_simulator_settings.py."""
import math
import pathlib
import subprocess
import sys
import textwrap
from collections import Counter, defaultdict

import numpy as np
import pytest
from child_process import interrupt_after_start
from circuit_writer import THRESHOLD, detector
from haar import haar_unitary
from source_model import source_output

import corvalith as cz

SOURCE = (0.9, 0.03, 0.81, 0.1)


def lossy(efficiency):
    return detector(wire_efficiency=efficiency)


def detection(kind, n):
    """P(k detections | n photons) for the detector of `kind`: None (perfect), "threshold" or an efficiency."""
    if kind is None:
        return {n: 1.0}
    if kind == "threshold":
        return {min(n, 1): 1.0}
    return {k: math.comb(n, k) * kind**k * (1 - kind) ** (n - k) for k in range(n + 1)}


def exact(u, counts, detectors=None, heralds=None, min_photons=0, select=None, source=SOURCE):
    """Per detected output: its probability of being accepted; and the probability of reaching the photon floor."""
    heralds = heralds or {}
    floor = min_photons + sum(heralds.values())
    detectors = detectors or [None] * len(counts)
    accepted, reach = defaultdict(float), 0.0
    for state, p in source_output(source, True, counts, u.tolist()).items():
        dist = {(): p}
        for n, kind in zip(state, detectors):
            dist = {s + (k,): q * r for s, q in dist.items() for k, r in detection(kind, n).items()}
        for detected, q in dist.items():
            if sum(detected) < floor:
                continue
            reach += q
            if all(detected[mode] == c for mode, c in heralds.items()) and (select is None or select(detected)):
                accepted[detected] += q
    return accepted, reach


def make_simulator(u):
    backend = cz.Clifford2017()
    backend.set_unitary(u)
    return cz.SamplingSimulator(backend)


@pytest.fixture
def threads():
    saved = cz.Config.compute_max_thread_count
    yield lambda n: setattr(cz.Config, "compute_max_thread_count", n)
    cz.Config.compute_max_thread_count = saved


# Samples against the exact distribution.


CASES = [
    pytest.param({}, id="plain"),
    pytest.param({"detectors": [lossy(0.8)] * 3, "heralds": {2: 0}}, id="lossy-herald"),
    pytest.param({"detectors": [lossy(0.8)] * 3, "heralds": {2: 0}, "differentiate": True},
                 id="lossy-herald-differentiated"),
    pytest.param({"detectors": [THRESHOLD] * 3, "postselect": "[0] == 1", "min_photons": 1}, id="threshold-select"),
    pytest.param({"heralds": {1: 1}, "keep_heralds": False}, id="herald-removed"),
]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("n_threads", [1, 2])
def test_frequencies_match_exact_distribution(threads, case, n_threads):
    threads(n_threads)
    cz.set_seed(21)
    u = haar_unitary(3, 11)
    sim = make_simulator(u)
    kinds = None
    if "detectors" in case:
        sim.set_detectors(case["detectors"])
        kinds = ["threshold" if d == THRESHOLD else 0.8 for d in case["detectors"]]
    sim.heralds = case.get("heralds", {})
    sim.keep_heralds = case.get("keep_heralds", True)
    sim.differentiate_perf = case.get("differentiate", False)
    sim.min_photons_filter = case.get("min_photons", 0)
    select = None
    if "postselect" in case:
        sim.postselect = cz.PostSelect(case["postselect"])
        select = lambda counts: counts[0] == 1  # noqa: E731
    accepted, reach = exact(u, [1, 1, 0], kinds, case.get("heralds"), case.get("min_photons", 0), select)
    total = sum(accepted.values())
    n = 20000
    samples = sim.samples(cz.Source(*SOURCE), cz.FockState([1, 1, 0]), n, None)
    assert len(samples) == n
    freq = Counter(tuple(s) for s in samples)
    if not sim.keep_heralds:
        dropped = set(case["heralds"])
        accepted = {tuple(c for k, c in enumerate(s) if k not in dropped): p for s, p in accepted.items()}
    for state in set(freq) | set(accepted):
        p = accepted.get(state, 0.0) / total
        assert p > 0 or state not in freq, state
        assert abs(freq[state] / n - p) <= 5 * math.sqrt(p * (1 - p) / n) + 2 / n, state
    tolerance = 5 * math.sqrt(0.25 / n)
    assert sim.get_physical_perf() * sim.get_logical_perf() == pytest.approx(total, abs=tolerance)
    if case.get("differentiate") or "detectors" not in case:
        assert sim.get_physical_perf() == pytest.approx(reach, abs=tolerance)


def test_perfect_source_takes_the_back_end_shortcut(threads):
    threads(1)
    u = haar_unitary(4, 11)
    sim = make_simulator(u)
    sim.min_photons_filter = 1
    cz.set_seed(3)
    ours = [str(s) for s in sim.samples(cz.Source(), cz.FockState([1, 1, 0, 0]), 10, 4)]
    backend = cz.Clifford2017()
    backend.set_unitary(u)
    backend.set_input_state(cz.FockState([1, 1, 0, 0]))
    cz.set_seed(3)
    assert ours == [str(s) for s in backend.samples(4)]
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (1.0, 1.0)


def test_herald_turns_off_the_shortcut():
    sim = make_simulator(haar_unitary(3, 11))
    sim.heralds = {2: 0}
    samples = sim.samples(cz.Source(), cz.FockState([1, 1, 0]), 500, None)
    assert all(s[2] == 0 for s in samples) and len(samples) == 500
    assert sim.get_logical_perf() < 1


def test_physical_loss_versus_logical_rejection():
    u = haar_unitary(3, 11)
    sim = make_simulator(u)
    sim.set_detectors([lossy(0.5)] * 3)
    sim.heralds = {0: 1}
    sim.samples(cz.Source(), cz.FockState([1, 1, 0]), 3000, None)
    merged = (sim.get_physical_perf(), sim.get_logical_perf())
    sim.differentiate_perf = True
    sim.samples(cz.Source(), cz.FockState([1, 1, 0]), 3000, None)
    split = (sim.get_physical_perf(), sim.get_logical_perf())
    assert merged[1] == 1.0 and split[1] < 1.0 and split[0] > merged[0]
    assert merged[0] == pytest.approx(split[0] * split[1], abs=0.03)


def test_seeded_runs_repeat_on_one_thread(threads):
    threads(1)
    sim = make_simulator(haar_unitary(4, 11))
    sim.min_photons_filter = 1
    runs = []
    for _ in range(2):
        cz.set_seed(77)
        runs.append([str(s) for s in sim.samples(cz.Source(*SOURCE), cz.FockState([1, 1, 1, 0]), 300, None)])
    assert runs[0] == runs[1]


# Samples, shots and the performance figures.


@pytest.mark.parametrize(("max_samples", "max_shots"), [(0, None), (10, 0), (0, 0)])
def test_limit_zero_keeps_figures(max_samples, max_shots):
    sim = make_simulator(haar_unitary(3, 11))
    sim.postselect = cz.PostSelect("[0] == 1")
    sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0]), 200, None)
    figures = (sim.get_physical_perf(), sim.get_logical_perf())
    assert len(sim.samples(cz.Source(0.5), cz.FockState([1, 1, 0]), max_samples, max_shots)) == 0
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == figures


@pytest.mark.parametrize("overload", ["source", "distribution"])
def test_figures_change_only_when_a_sampling_ends(overload):
    sim = make_simulator(haar_unitary(3, 11))
    sim.postselect = cz.PostSelect("[0] == 1")
    sim.min_photons_filter = 2
    sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0]), 200, None)
    first = (sim.get_physical_perf(), sim.get_logical_perf())
    seen = []
    sim.progress_callback = lambda progress, message: seen.append((sim.get_physical_perf(), sim.get_logical_perf()))
    sim.callback_interval = 0
    if overload == "source":
        sim.samples(cz.Source(0.5), cz.FockState([1, 1, 1]), 2000, None)
    else:
        noisy = cz.SVDistribution({cz.FockState([1, 1, 1]): 0.5, cz.FockState([1, 1, 0]): 0.25,
                                   cz.FockState([1, 0, 0]): 0.25})
        sim.samples(noisy, 2000, None)
    assert seen and set(seen) == {first}
    assert (sim.get_physical_perf(), sim.get_logical_perf()) != first


def test_shots_rescaled_by_the_source_and_spent_exactly():
    # Half of the outputs fail the post-selection, so kept / logical_perf counts the shots spent.
    u = haar_unitary(3, 11)
    sim = make_simulator(u)
    sim.postselect = cz.PostSelect("[0] == 1")
    sampler = cz.Source(*SOURCE).create_sampler(cz.FockState([1, 1, 1]), 2)
    for min_photons, expected in [(0, 333), (2, int(333 * sampler.physical_perf / (1 - sampler.zpp)))]:
        sim.min_photons_filter = min_photons
        kept = len(sim.samples(cz.Source(*SOURCE), cz.FockState([1, 1, 1]), 10**6, 333))
        assert kept / sim.get_logical_perf() == pytest.approx(expected)
    sim.postselect = cz.PostSelect("[0] == 5")
    sim.min_photons_filter = 0
    assert len(sim.samples(cz.Source(*SOURCE), cz.FockState([1, 1, 1]), 100, 33)) == 0
    assert sim.get_logical_perf() == 0.0 and sim.get_physical_perf() == pytest.approx(1.0)


def test_shot_budget_ends_the_call_without_spinning_over_the_sample_slots():
    sim = make_simulator(haar_unitary(3, 11))
    sim.postselect = cz.PostSelect("[0] == 5")
    assert len(sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0]), 10**9, 100)) == 0
    assert sim.get_logical_perf() == 0.0


def test_never_more_than_max_samples(threads):
    threads(4)
    sim = make_simulator(haar_unitary(4, 11))
    sim.min_photons_filter = 1
    for count in (1, 3, 7, 1001):
        assert len(sim.samples(cz.Source(0.8), cz.FockState([1, 1, 0, 0]), count, None)) == count


@pytest.mark.parametrize(("min_photons", "call"), [
    pytest.param(3, lambda sim: sim.samples(cz.Source(), cz.FockState([1, 1, 0]), 10, None),
                 id="perfect-below-floor"),
    pytest.param(5, lambda sim: sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0]), 10, None),
                 id="empty-outcome-table"),
    pytest.param(2, lambda sim: sim.samples(cz.SVDistribution({cz.FockState([1, 0, 0]): 1.0}), 10, None),
                 id="shortcut-below-floor"),
    pytest.param(2, lambda sim: sim.samples(cz.SVDistribution({cz.NoisyFockState(cz.FockState([1, 0, 0]), [1]): 1.0}),
                                            10, None), id="reduction-empty"),
    pytest.param(2, lambda sim: sim.samples(cz.SVDistribution(), 10, None), id="no-entry"),
])
def test_nothing_reaches_the_photon_floor(min_photons, call):
    sim = make_simulator(haar_unitary(3, 11))
    sim.min_photons_filter = min_photons
    with pytest.raises(RuntimeError, match="Unable to sample from empty distribution"):
        call(sim)
    assert sim.get_physical_perf() == 0.0


# Inputs checked before the workers start.


@pytest.mark.parametrize(("setup", "limits", "error", "message"), [
    pytest.param(lambda s, b: None, (-1, None), ValueError, "max_samples", id="negative-samples"),
    pytest.param(lambda s, b: None, (10, -1), ValueError, "max_shots", id="negative-shots"),
    pytest.param(lambda s, b: s.set_detectors([THRESHOLD] * 2), (10, None), ValueError,
                 r"State length \(3\) and detector count \(2\) do not match", id="detector-count"),
    pytest.param(lambda s, b: setattr(s, "heralds", {3: 0}), (10, None), ValueError,
                 "Herald on mode 3 is outside the 3 modes of the input", id="herald-mode"),
    pytest.param(lambda s, b: setattr(s, "postselect", cz.PostSelect("[4] == 0")), (10, None), ValueError,
                 "Post-selection on mode 4 is outside the 3 modes of the input", id="postselect-mode"),
    pytest.param(lambda s, b: b.set_unitary(haar_unitary(4, 11)), (10, None), RuntimeError,
                 "Matrix/input state sizes mismatch", id="unitary-size"),
])
def test_inputs_checked_before_the_workers(setup, limits, error, message):
    backend = cz.Clifford2017()
    backend.set_unitary(haar_unitary(3, 11))
    sim = cz.SamplingSimulator(backend)
    setup(sim, backend)
    with pytest.raises(error, match=message):
        sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0]), *limits)


def test_source_form_takes_its_arguments_by_position():
    sim = make_simulator(haar_unitary(3, 11))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.samples(source=cz.Source(), perfect_input=cz.FockState([1, 0, 0]), max_samples=1, max_shots=None)


# Progress callback, stop and Ctrl-C.


def test_progress_callback_sequence_and_stop():
    sim = make_simulator(haar_unitary(4, 11))
    sim.postselect = cz.PostSelect("[0] == 9")  # nothing is ever kept: only the callback stops it
    calls = []

    def callback(progress, message):
        calls.append((progress, message))
        return len(calls) > 3

    sim.progress_callback = callback
    sim.callback_interval = 0.001
    samples = sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0, 0]), 10, None)
    assert len(samples) == 0
    assert calls[0] == (0.0, "Sampling...") and calls[-1] == (1.0, "Sampling...")
    assert len(calls) == 5


@pytest.mark.parametrize(("result", "error"), [("yes", RuntimeError), (ValueError("stop"), ValueError)])
def test_callback_failure_raises_after_the_workers(result, error):
    sim = make_simulator(haar_unitary(4, 11))
    sim.postselect = cz.PostSelect("[0] == 9")

    def callback(progress, message):
        if isinstance(result, Exception):
            raise result
        return result

    sim.progress_callback = callback
    sim.callback_interval = 0.001
    with pytest.raises(error):
        sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0, 0]), 10, None)


def test_callback_may_change_every_setting_mid_run():
    u = haar_unitary(4, 11)
    backend = cz.Clifford2017()
    backend.set_unitary(u)
    sim = cz.SamplingSimulator(backend)
    sim.heralds = {3: 0}
    sim.set_detectors([lossy(0.9)] * 4)

    def callback(progress, message):
        sim.heralds = {0: 5}
        sim.postselect = cz.PostSelect("[1] == 7")
        sim.set_detectors([])
        sim.min_photons_filter = 3  # the back-end refuses changes meanwhile: see the table of its calls below
        return False

    sim.progress_callback = callback
    sim.callback_interval = 0.0
    samples = sim.samples(cz.Source(0.9), cz.FockState([1, 1, 0, 0]), 3000, None)
    assert len(samples) == 3000 and all(s.m == 4 and s[3] == 0 for s in samples)


STOP_CASES = [pytest.param(photons, source, id=f"{photons}-photons-{name}")
              for photons in (3, 6) for name, source in (("perfect", ()), ("imperfect", (0.95,)))]


def stop_setup(photons, m=10):
    """A simulator and the input of a long run: `photons` photons in m modes, 10**9 samples wanted."""
    return make_simulator(haar_unitary(m, photons)), cz.FockState([1] * photons + [0] * (m - photons))


def stop_at_third_call(sim, interval):
    """Gives `sim` a callback that asks to stop at its third call; returns the progress values it is called with."""
    calls = []
    sim.progress_callback = lambda progress, message: calls.append(progress) or len(calls) == 3
    sim.callback_interval = interval
    return calls


@pytest.mark.parametrize(("photons", "source"), STOP_CASES)
def test_callback_stop_returns_the_samples_drawn_so_far(photons, source):
    # The workers spend most of their time inside sub-permanent walks, where the stop finds them.
    sim, state = stop_setup(photons)
    calls = stop_at_third_call(sim, 0.01)
    samples = sim.samples(cz.Source(*source), state, 10**9, None)
    assert 0 < len(samples) < 10**9
    assert all(s.m == state.m and (s.n <= photons if source else s.n == photons) for s in samples)
    assert calls[-1] == 1.0 and len(calls) == 4
    # Every shot that came to an end gave a sample: an abandoned one is not counted.
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (1.0, 1.0)


@pytest.mark.parametrize("source", [(), (0.95,)], ids=["perfect", "imperfect"])
def test_callback_interval_zero_reports_without_pause(source):
    # The perfect source goes straight to the back-end, whose own callers get 1 s for an interval of 0 or less.
    sim, state = stop_setup(3)
    calls = stop_at_third_call(sim, 0.0)
    samples = sim.samples(cz.Source(*source), state, 3_000_000, None)
    assert len(calls) == 4 and calls[0] == 0.0 and calls[-1] == 1.0
    assert len(samples) < 3_000_000


NESTED_CHILD = textwrap.dedent("""
    import corvalith as cz
    from haar import haar_unitary

    cz.Config.compute_max_thread_count = 4  # the outer run holds every worker of the pool
    state = cz.FockState([1, 1, 0, 0, 0, 0])

    def simulator():
        backend = cz.Clifford2017()
        backend.set_unitary(haar_unitary(6, 2))
        return cz.SamplingSimulator(backend)

    outer, inner = simulator(), simulator()
    inner.progress_callback = lambda progress, message: False
    inner_source = cz.Source(*INNER_SOURCE)
    nested = []

    def callback(progress, message):
        if progress > 0.0 and not nested:
            nested.append(len(inner.samples(inner_source, state, 100, None)))
        return progress > 0.0

    outer.progress_callback = callback
    outer.callback_interval = 0.05
    drawn = len(outer.samples(cz.Source(0.9, indistinguishability=0.9), state, 20_000_000, None))
    print(nested, drawn < 20_000_000)
""")


@pytest.mark.parametrize("inner_source", [(0.9,), ()], ids=["noisy", "perfect"])
def test_sampling_called_from_another_runs_callback_makes_progress(inner_source):
    # The outer run's tasks hold every worker until its 2e7 samples are drawn: the nested call runs its own tasks
    # on the calling thread, and the outer run's stop then comes long before its budget is drawn.
    child = subprocess.run([sys.executable, "-c", f"INNER_SOURCE = {inner_source!r}\n" + NESTED_CHILD],
                           capture_output=True, text=True, timeout=120,
                           cwd=pathlib.Path(__file__).parents[2] / "examples")
    assert child.stdout.split("\n")[0] == "[100] True", child.stderr


# A second simulator's call on the back-end that another simulator's run claimed, on each of its paths. The one
# below the photon floor would fail, and set the physical performance to 0, if it were not refused first.
SECOND_SIMULATOR_CALLS = {
    "perfect": lambda sim: sim.samples(cz.Source(), cz.FockState([1, 0, 0, 0]), 10, None),
    "perfect-below-the-floor": lambda sim: sim.samples(cz.Source(), cz.FockState([0, 0, 0, 0]), 10, None),
    "noisy": lambda sim: sim.samples(cz.Source(0.9), cz.FockState([1, 0, 0, 0]), 10, None),
    "distribution-noisy": lambda sim: sim.samples(
        cz.SVDistribution({cz.FockState([1, 0, 0, 0]): 0.5, cz.FockState([0, 1, 0, 0]): 0.5}), 10, None),
}


@pytest.mark.parametrize("first_source", [(), (0.9,)], ids=["perfect", "noisy"])
@pytest.mark.parametrize("refused", SECOND_SIMULATOR_CALLS)
def test_refused_call_leaves_the_shared_back_end_as_it_was(first_source, refused):
    backend = cz.Clifford2017()
    backend.set_unitary(haar_unitary(4, 2))
    backend.set_input_state(cz.FockState([1, 1, 0, 0]))
    first, second = cz.SamplingSimulator(backend), cz.SamplingSimulator(backend)
    second.min_photons_filter = 1
    second.samples(cz.Source(0.5), cz.FockState([1, 0, 0, 0]), 100, None)
    figures = (second.get_physical_perf(), second.get_logical_perf())
    calls, errors = [], []

    def attempt(progress, message):
        calls.append("first")
        if progress == 0.0:
            try:
                SECOND_SIMULATOR_CALLS[refused](second)
            except RuntimeError as e:
                errors.append(str(e))
        return False

    first.progress_callback = attempt
    second.progress_callback = lambda progress, message: calls.append("second") or False
    assert len(first.samples(cz.Source(*first_source), cz.FockState([1, 1, 0, 0]), 1000, None)) == 1000
    assert errors == [BUSY.format("Clifford2017.samples", "back-end")]
    assert (second.get_physical_perf(), second.get_logical_perf()) == figures
    # The back-end keeps the input and the callback it had after the run, not those of the refused call.
    assert all(backend.sample().n == 2 for _ in range(20))
    calls.clear()
    assert all(s.n == 2 for s in backend.samples(50))
    assert "second" not in calls


CTRL_C_CHILD = textwrap.dedent("""
    import numpy as np
    import corvalith as cz
    backend = cz.Clifford2017()
    backend.set_unitary(np.linalg.qr(np.random.default_rng(3).normal(size=(10, 10)) + 0j)[0])
    sim = cz.SamplingSimulator(backend)
    print("start", flush=True)
    samples = sim.samples(cz.Source(*SOURCE), cz.FockState([1] * 6 + [0] * 4), 10**9, None)
    print("returned", len(samples) > 0, all(s.m == 10 and s.n <= 6 for s in samples), sim.get_logical_perf())
""")


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child process")
@pytest.mark.parametrize("source", [(), (0.95,)], ids=["perfect", "imperfect"])
def test_ctrl_c_returns_the_samples_drawn_so_far(source):
    run = interrupt_after_start(f"SOURCE = {source!r}\n" + CTRL_C_CHILD)
    assert run.stdout.strip() == "returned True True 1.0", run.stderr


@pytest.mark.parametrize("source", [(), (0.95,)], ids=["perfect", "imperfect"])
def test_callback_cleared_from_inside_applies_to_the_next_call(source):
    sim, state = stop_setup(3, m=5)
    calls = []

    def callback(progress, message):
        calls.append(progress)
        sim.progress_callback = None
        return False

    sim.progress_callback = callback
    sim.callback_interval = 0.0
    assert len(sim.samples(cz.Source(*source), state, 20000, None)) == 20000
    assert sim.progress_callback is None
    assert calls[0] == 0.0 and calls[-1] == 1.0  # this call keeps reporting to the callback it started with
    calls.clear()
    sim.samples(cz.Source(*source), state, 100, None)
    assert calls == []


BUSY = "{}: the {} is already running a computation (called again from a progress callback or from another thread)"


@pytest.mark.parametrize("where", ["callback", "thread"])
@pytest.mark.parametrize(("source", "second", "message"), [
    pytest.param((0.95,), lambda sim, backend: sim.samples(cz.Source(0.95), cz.FockState([1, 1, 0]), 10, None),
                 BUSY.format("SamplingSimulator.samples", "simulator"), id="simulator"),
    pytest.param((), lambda sim, backend: sim.samples(cz.SVDistribution({cz.FockState([1, 1, 0]): 1.0}), 10, None),
                 BUSY.format("SamplingSimulator.samples", "simulator"), id="simulator-shortcut"),
])
def test_second_computation_while_one_runs_is_refused(second_call, where, source, second, message):
    backend = cz.Clifford2017()
    backend.set_unitary(haar_unitary(3, 11))
    sim = cz.SamplingSimulator(backend)
    errors = []

    def attempt():
        try:
            second(sim, backend)
        except RuntimeError as e:
            errors.append(str(e))

    sim.progress_callback = second_call(where, attempt)
    sim.callback_interval = 0.001
    assert len(sim.samples(cz.Source(*source), cz.FockState([1, 1, 0]), 2000, None)) == 2000
    assert errors == [message]
    sim.progress_callback = None
    assert len(second(sim, backend)) > 0  # nothing is left running


PERMUTATION = np.eye(3, dtype=complex)[[2, 0, 1]]  # mode k to mode k + 1 (mod 3)

# Every path of a sampling run: the perfect ones go straight to the back-end, the noisy ones draw on runners of
# their own. Each claims the back-end for its whole length.
SAMPLING_RUNS = {
    "perfect": lambda sim: sim.samples(cz.Source(), cz.FockState([1, 1, 0]), 2000, None),
    "noisy": lambda sim: sim.samples(cz.Source(emission_probability=0.9), cz.FockState([1, 1, 0]), 2000, None),
    "distribution-perfect": lambda sim: sim.samples(cz.SVDistribution({cz.FockState([1, 1, 0]): 1.0}), 2000, None),
    "distribution-noisy": lambda sim: sim.samples(
        cz.SVDistribution({cz.FockState([1, 1, 0]): 0.8, cz.FockState([0, 1, 1]): 0.2}), 2000, None),
}


@pytest.mark.parametrize("where", ["callback", "thread"])
@pytest.mark.parametrize("run", SAMPLING_RUNS)
@pytest.mark.parametrize(("name", "call"), [
    pytest.param("set_unitary", lambda backend: backend.set_unitary(PERMUTATION), id="set_unitary"),
    pytest.param("set_input_state", lambda backend: backend.set_input_state(cz.FockState([1, 0, 1])),
                 id="set_input_state"),
    pytest.param("sample", lambda backend: backend.sample(), id="sample"),
    pytest.param("samples", lambda backend: backend.samples(10), id="samples"),
])
def test_shared_back_end_refuses_changes_while_it_samples(threads, second_call, recorded, where, run, name, call):
    threads(1)  # seeded draws repeat

    def simulator():
        backend = cz.Clifford2017()
        backend.set_unitary(haar_unitary(3, 11))
        backend.set_input_state(cz.FockState([0, 1, 1]))
        sim = cz.SamplingSimulator(backend)
        sim.callback_interval = 0.001
        return backend, sim

    alone, sim = simulator()
    cz.set_seed(5)
    undisturbed = [str(s) for s in SAMPLING_RUNS[run](sim)]
    backend, sim = simulator()
    attempt, outcomes = recorded(lambda: call(backend))
    sim.progress_callback = second_call(where, attempt, every=True)
    cz.set_seed(5)
    assert [str(s) for s in SAMPLING_RUNS[run](sim)] == undisturbed
    assert len(outcomes) > 1 and set(outcomes) == {BUSY.format(f"Clifford2017.{name}", "back-end")}
    # The back-end holds the unitary and the input that the undisturbed run left it, and takes the call again.
    cz.set_seed(6)
    left = [str(s) for s in alone.samples(20)]
    cz.set_seed(6)
    assert [str(s) for s in backend.samples(20)] == left
    call(backend)


# The distribution overload.


def test_distribution_input_matches_exact_distribution(threads):
    threads(2)
    cz.set_seed(8)
    u = haar_unitary(3, 11)
    sim = make_simulator(u)
    sim.set_detectors([lossy(0.8)] * 3)
    sim.heralds = {2: 0}
    svd = cz.Source(*SOURCE).generate_distribution(cz.FockState([1, 1, 0]))
    accepted, _ = exact(u, [1, 1, 0], [0.8] * 3, {2: 0})
    total = sum(accepted.values())
    n = 20000
    freq = Counter(tuple(s) for s in sim.samples(svd, n, None))
    for state in set(freq) | set(accepted):
        p = accepted.get(state, 0.0) / total
        assert abs(freq[state] / n - p) <= 5 * math.sqrt(p * (1 - p) / n) + 2 / n, state
    assert sim.get_physical_perf() * sim.get_logical_perf() == pytest.approx(total, abs=5 * math.sqrt(0.25 / n))


@pytest.mark.parametrize(("min_photons", "physical", "shots"), [(2, 0.6, 33), (1, 0.9, 50)])
def test_distribution_reduction(min_photons, physical, shots):
    sim = make_simulator(haar_unitary(3, 11))
    sim.min_photons_filter = min_photons
    sim.postselect = cz.PostSelect("[2] == 0")
    svd = cz.SVDistribution({cz.FockState([1, 1, 0]): 0.6, cz.FockState([1, 0, 0]): 0.3,
                             cz.FockState([0, 0, 0]): 0.1})
    kept = len(sim.samples(svd, 100, 50))
    assert sim.get_physical_perf() == pytest.approx(physical)
    assert kept / sim.get_logical_perf() == pytest.approx(shots)


def test_distribution_shortcut_only_for_one_plain_state(threads):
    threads(1)
    u = haar_unitary(3, 11)
    sim = make_simulator(u)
    cz.set_seed(4)
    ours = [str(s) for s in sim.samples(cz.SVDistribution({cz.FockState([1, 1, 0]): 0.5}), 5, None)]
    backend = cz.Clifford2017()
    backend.set_unitary(u)
    backend.set_input_state(cz.FockState([1, 1, 0]))
    cz.set_seed(4)
    assert ours == [str(s) for s in backend.samples(5)]
    noisy = cz.SVDistribution({cz.NoisyFockState(cz.FockState([1, 1, 0]), [0, 1]): 1.0})
    samples = sim.samples(noisy, 500, None)
    assert len(samples) == 500 and all(s.n == 2 for s in samples)


@pytest.mark.parametrize(("svd", "detectors", "message"), [
    pytest.param(lambda: cz.SVDistribution({cz.StateVector(cz.FockState([1, 0])) + cz.StateVector(
        cz.FockState([0, 1])): 1.0}), 0, r"Noisy sampling does not support superposed states, got 0.707\*\|1,0>",
        id="superposed"),
    pytest.param(lambda: cz.SVDistribution({cz.AnnotatedFockState("|{P:H},0>"): 1.0}), 0,
                 "Got an annotated fock state, which can't be simulated", id="annotated"),
    pytest.param(lambda: cz.SVDistribution({cz.FockState([1, 0, 0, 1]): 1.0}), 3,
                 r"State length \(4\) and detector count \(3\) do not match", id="detector-count"),
    pytest.param(lambda: cz.SVDistribution(), 1, r"State length \(-1\) and detector count \(1\) do not match",
                 id="empty-with-detector"),
])
def test_distribution_checks(svd, detectors, message):
    sim = make_simulator(haar_unitary(4, 11))
    sim.set_detectors([THRESHOLD] * detectors)
    with pytest.raises(ValueError, match=message):
        sim.samples(svd(), 10, None)


def test_distribution_overload_arguments():
    sim = make_simulator(haar_unitary(3, 11))
    svd = cz.SVDistribution({cz.NoisyFockState(cz.FockState([1, 1, 0]), [0, 1]): 1.0})
    with pytest.raises(TypeError):
        sim.samples(svd, 10)
    with pytest.raises(TypeError):
        sim.samples(None, 10, None)
    sim.postselect = cz.PostSelect("[0] == 5")
    assert len(sim.samples(svd, 10**9, 100)) == 0
