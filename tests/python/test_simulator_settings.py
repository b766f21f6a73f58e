"""The settings StrongSimulator and SamplingSimulator share, each test run over both: defaults, reading back,
refusals, detectors and copies. What only one simulator does is tested in its own file."""
import copy
import math
import re
from collections import Counter
from typing import Callable, NamedTuple

import numpy as np
import pytest
from amplitude_oracle import beam_splitter
from circuit_writer import THRESHOLD, _bytes
from circuit_writer import bs_layered_detector as layered_bytes  # serialized detectors (IDetector messages)
from circuit_writer import detector as ppnr_bytes
from haar import haar_unitary

import corvalith as cz

SWAP = np.array([[0, 1], [1, 0]], dtype=complex)


def computed(sim, counts):
    """The output probabilities a strong run gives for one Fock state from a perfect source."""
    return {tuple(s): p for s, p in sim.probs_svd(cz.Source(), cz.FockState(counts)).items()}


def sampled(sim, counts, n=4000):
    """The output frequencies of n seeded samples of one Fock state from a perfect source."""
    cz.set_seed(5)
    samples = sim.samples(cz.Source(), cz.FockState(counts), n, None)
    return {s: k / n for s, k in Counter(tuple(s) for s in samples).items()}


class Simulator(NamedTuple):
    cls: type
    backend_class: type
    other_backend_class: type  # a back-end of the other simulator, which this one refuses
    distribution: Callable  # the output distribution of a run, computed or sampled
    tolerance: float  # how far that distribution may stray from the exact one
    deep_copy_keeps_settings: bool
    run: Callable  # one run over the given inputs (an SVDistribution, or a Source and a FockState)

    def over(self, u):
        """A simulator over a new back-end holding u, and the back-end."""
        backend = self.backend_class()
        backend.set_unitary(np.ascontiguousarray(u, dtype=complex))
        return self.cls(backend), backend


SIMULATORS = {
    "StrongSimulator": Simulator(cz.StrongSimulator, cz.SLOS, cz.Clifford2017, computed, 1e-12, True,
                                 lambda sim, *inputs: sim.probs_svd(*inputs)),
    "SamplingSimulator": Simulator(cz.SamplingSimulator, cz.Clifford2017, cz.SLOS, sampled, 5 * math.sqrt(0.25 / 4000),
                                   False, lambda sim, *inputs: sim.samples(*inputs, 10, None)),
}


@pytest.fixture(params=list(SIMULATORS))
def kind(request):
    return SIMULATORS[request.param]


@pytest.fixture
def sim(kind):
    return kind.over(beam_splitter())[0]


# What the tests set, and what a new simulator holds.
CHOSEN = {"min_photons_filter": 1, "differentiate_perf": True, "keep_heralds": False, "heralds": {0: 1},
          "callback_interval": 0.5, "postselect": "[1] < 2", "has_callback": True}
DEFAULTS = {"min_photons_filter": 0, "differentiate_perf": False, "keep_heralds": True, "heralds": {},
            "callback_interval": 1.0, "postselect": "", "has_callback": False}


def settings(sim):
    return {"min_photons_filter": sim.min_photons_filter, "differentiate_perf": sim.differentiate_perf,
            "keep_heralds": sim.keep_heralds, "heralds": sim.heralds, "callback_interval": sim.callback_interval,
            "postselect": str(sim.postselect), "has_callback": sim.progress_callback is not None}


def choose(sim):
    for name in ("min_photons_filter", "differentiate_perf", "keep_heralds", "heralds", "callback_interval"):
        setattr(sim, name, CHOSEN[name])
    sim.postselect = cz.PostSelect(CHOSEN["postselect"])
    sim.progress_callback = lambda p, m: False


# --- construction -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("cls", "backend_class"), [
    pytest.param(cz.StrongSimulator, cz.SLOS, id="StrongSimulator-SLOS"),
    pytest.param(cz.StrongSimulator, cz.SLOS_V2, id="StrongSimulator-SLOS_V2"),
    pytest.param(cz.StrongSimulator, cz.SLOS_V3, id="StrongSimulator-SLOS_V3"),
    pytest.param(cz.StrongSimulator, cz.SLAP, id="StrongSimulator-SLAP"),
    pytest.param(cz.SamplingSimulator, cz.Clifford2017, id="SamplingSimulator-Clifford2017"),
])
def test_new_simulator_holds_the_defaults(cls, backend_class):
    sim = cls(backend_class())
    assert settings(sim) == DEFAULTS
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (1.0, 1.0)


@pytest.mark.parametrize("backend", [
    pytest.param(lambda kind: None, id="none"),
    pytest.param(lambda kind: 3, id="int"),
    pytest.param(lambda kind: cz.Source(), id="source"),
    pytest.param(lambda kind: kind.other_backend_class(), id="other-back-end"),
])
def test_constructor_refuses_other_objects(kind, backend):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        kind.cls(backend(kind))


# --- reading back what was set ------------------------------------------------------------------------------


@pytest.mark.parametrize(("seconds", "reads"), [
    pytest.param(0.0015, 0.001, id="truncated"),
    pytest.param(0.0029, 0.002, id="not-rounded"),
    pytest.param(2, 2.0, id="int"),
    pytest.param(0.0009, 0.0, id="below-ms"),
    pytest.param(-0.0009, 0.0, id="negative-below-ms"),
    pytest.param(-3.5, -3.5, id="negative"),
])
def test_callback_interval(sim, seconds, reads):
    sim.callback_interval = seconds
    assert sim.callback_interval == reads


@pytest.mark.parametrize("seconds", [math.nan, math.inf, -math.inf, 1e17])
def test_callback_interval_refuses_values_without_milliseconds(sim, seconds):
    sim.callback_interval = 0.25
    with pytest.raises(ValueError, match="Invalid callback interval"):
        sim.callback_interval = seconds
    assert sim.callback_interval == 0.25


def test_heralds_are_copied_both_ways(sim):
    heralds = {1: 0, 3: 2}
    sim.heralds = heralds
    heralds[5] = 1
    read = sim.heralds
    assert read == {1: 0, 3: 2}
    read[7] = 7
    assert sim.heralds == {1: 0, 3: 2}
    assert sim.heralds is not sim.heralds


@pytest.mark.parametrize("bad", [{0: 256}, {0.0: 1}, {-1: 1}, {0: 1.0}, [1, 2]],
                         ids=["count-256", "float-key", "negative", "float-count", "list"])
def test_heralds_refuse_bad_maps(sim, bad):
    sim.heralds = {1: 0}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.heralds = bad
    assert sim.heralds == {1: 0}


def test_postselect_is_a_live_view_and_assignment_copies(kind, sim):
    view = sim.postselect
    view.merge(cz.PostSelect("[0] == 1"))
    assert str(sim.postselect) == str(cz.PostSelect("[0] == 1"))
    assigned = cz.PostSelect("[1] == 0")
    sim.postselect = assigned
    assigned.merge(cz.PostSelect("[0] == 2"))
    assert str(sim.postselect) == str(cz.PostSelect("[1] == 0"))
    del sim
    assert str(view) != ""  # the view keeps its simulator alive
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kind.over(beam_splitter())[0].postselect = None


def test_progress_callback_property(sim):
    seen = []

    def callback(progress, message):
        seen.append((progress, message))
        return False

    sim.progress_callback = callback
    read = sim.progress_callback
    assert read is not callback
    assert read(0.5, "hello") is False
    assert seen == [(0.5, "hello")]
    assert sim.progress_callback is not read
    sim.progress_callback = None
    assert sim.progress_callback is None
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.progress_callback = 3


def test_bool_and_int_settings_convert_as_documented(sim):
    sim.keep_heralds = None
    assert sim.keep_heralds is False
    sim.differentiate_perf = np.bool_(True)
    assert sim.differentiate_perf is True
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.min_photons_filter = 1.0
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.min_photons_filter = 2**31


# --- detectors ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("detectors", "error", "message"), [
    pytest.param([b"not a detector"], RuntimeError, "Could not parse serialized content", id="garbage"),
    pytest.param([_bytes(3, b"")], RuntimeError, "Component type not supported by serialization",
                 id="no-member"),
    pytest.param([ppnr_bytes(-1, 0, 1.0)], ValueError, "Invalid detector n_wires: -1", id="negative-wires"),
    pytest.param([ppnr_bytes(0, -3, 1.0)], ValueError, "Invalid detector max_detections: -3", id="negative-max"),
    pytest.param([ppnr_bytes(0, 0, 1.25)], ValueError, "Invalid detector wire_efficiency: 1.25", id="efficiency"),
    pytest.param([ppnr_bytes(0, 0, math.nan)], ValueError, "Invalid detector wire_efficiency: nan", id="nan"),
    pytest.param([layered_bytes(9, 0.5)], ValueError, "Invalid detector bs_layers: 9", id="layers"),
    pytest.param([layered_bytes(1, -0.5)], ValueError, "Invalid detector reflectivity: -0.5", id="reflectivity"),
    pytest.param([b"", 3], TypeError, "incompatible function arguments", id="not-bytes"),
])
def test_set_detectors_refuses_and_keeps_the_previous_detectors(kind, sim, detectors, error, message):
    sim.set_detectors([b"", b""])
    with pytest.raises(error, match=message):
        sim.set_detectors(detectors)
    with pytest.raises(ValueError, match=re.escape("State length (3) and detector count (2) do not match")):
        kind.distribution(sim, [1, 0, 0])


def test_set_detectors_accepts_bytes_str_and_bytearray(kind, sim):
    sim.set_detectors([b"", "", bytearray(ppnr_bytes(0, 1, 1.0))])
    with pytest.raises(ValueError, match=re.escape("State length (2) and detector count (3) do not match")):
        kind.distribution(sim, [1, 0])
    sim.set_detectors([])
    assert kind.distribution(sim, [1, 0]) == pytest.approx({(1, 0): 0.5, (0, 1): 0.5}, abs=kind.tolerance)


# --- copies -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_keep_or_reset_the_settings(kind, sim, how):
    # A shallow copy keeps every setting; a deep one keeps them on StrongSimulator and starts a SamplingSimulator
    # over at its defaults (the detectors aside, see below).
    choose(sim)
    clone = how(sim)
    assert settings(clone) == (CHOSEN if how is copy.copy or kind.deep_copy_keeps_settings else DEFAULTS)
    clone.heralds = {}
    clone.postselect.clear()
    assert settings(sim) == CHOSEN


def test_copies_share_or_clone_the_back_end_and_keep_the_detectors(kind):
    sim, backend = kind.over(np.eye(2))
    sim.set_detectors([THRESHOLD] * 2)
    shallow, deep = copy.copy(sim), copy.deepcopy(sim)
    backend.set_unitary(SWAP)  # the shallow copy shares the back-end, the deep copy has its own
    assert kind.distribution(shallow, [2, 0]) == pytest.approx({(0, 1): 1.0}, abs=kind.tolerance)
    assert kind.distribution(deep, [2, 0]) == pytest.approx({(1, 0): 1.0}, abs=kind.tolerance)
    backend.set_unitary(haar_unitary(4, 11))
    with pytest.raises(RuntimeError, match="Matrix/input state sizes mismatch"):
        kind.distribution(shallow, [2, 0])
    assert kind.distribution(deep, [2, 0]) == pytest.approx({(1, 0): 1.0}, abs=kind.tolerance)


# --- selection: heralds, post-selection, detectors and inputs -----------------------------------------------


def from_source():
    return cz.Source(), cz.FockState([1, 0])


def from_distribution():
    return (cz.SVDistribution({cz.FockState([1, 0]): 1.0}),)


def annotated():
    return (cz.SVDistribution({cz.AnnotatedFockState("|{P:H},0>"): 1.0}),)


def select(heralds=None, postselect="", detectors=0):
    def setup(sim):
        sim.heralds = heralds or {}
        sim.postselect = cz.PostSelect(postselect)
        if detectors:
            sim.set_detectors([THRESHOLD] * detectors)
    return setup


@pytest.mark.parametrize(("setup", "inputs", "error", "message"), [
    pytest.param(select({5: 0}), from_source, ValueError, "Herald on mode 5 is outside the 2 modes of the input",
                 id="herald-source"),
    pytest.param(select({5: 0}), from_distribution, ValueError,
                 "Herald on mode 5 is outside the 2 modes of the input", id="herald-distribution"),
    pytest.param(select({1: 0, 3: 1, 5: 0}), from_source, ValueError,
                 "Herald on mode 5 is outside the 2 modes of the input", id="highest-herald-named"),
    pytest.param(select(postselect="[4] == 0"), from_source, ValueError,
                 "Post-selection on mode 4 is outside the 2 modes of the input", id="postselect-source"),
    pytest.param(select(postselect="[4] == 0"), from_distribution, ValueError,
                 "Post-selection on mode 4 is outside the 2 modes of the input", id="postselect-distribution"),
    pytest.param(select(postselect="[0] == 1 & [3] == 0 & [2] == 0"), from_source, ValueError,
                 "Post-selection on mode 3 is outside the 2 modes of the input", id="highest-postselect-named"),
    pytest.param(select({3: 0}, "[4] == 0"), from_source, ValueError,
                 "Herald on mode 3 is outside the 2 modes of the input", id="herald-before-postselect"),
    pytest.param(select(), annotated, ValueError, "Got an annotated fock state, which can't be simulated",
                 id="annotated"),
    # One order in both: the input's states, then the detectors, then the selection's modes.
    pytest.param(select({5: 0}, "[4] == 0"), annotated, ValueError,
                 "Got an annotated fock state, which can't be simulated", id="annotated-before-selection"),
    pytest.param(select({5: 0}, "[4] == 0", detectors=3), from_distribution, ValueError,
                 "State length (2) and detector count (3) do not match", id="detectors-before-selection"),
    pytest.param(select({5: 0}, detectors=3), from_source, ValueError,
                 "State length (2) and detector count (3) do not match", id="detectors-before-herald-source"),
    pytest.param(select(detectors=3), annotated, ValueError,
                 "Got an annotated fock state, which can't be simulated", id="annotated-before-detectors"),
])
def test_selection_refusals_are_the_same_in_both_simulators(kind, sim, setup, inputs, error, message):
    setup(sim)
    with pytest.raises(Exception) as raised:
        kind.run(sim, *inputs())
    assert (raised.type, str(raised.value)) == (error, message)


@pytest.mark.parametrize("differentiate", [False, True], ids=["together", "apart"])
@pytest.mark.parametrize(("heralds", "expected"), [
    pytest.param({1: 0}, {(1, 0): 1.0}, id="dark"),
    pytest.param({1: 1}, {(0, 1): 1.0}, id="click"),
])
def test_threshold_detectors_meet_a_herald_by_clicking_or_not(kind, sim, heralds, differentiate, expected):
    # Both photons leave by the same mode, each way half the time: a threshold detector shows the pair as one
    # click, which meets a herald of one photon; its dark partner meets a herald of none.
    sim.set_detectors([THRESHOLD] * 2)
    sim.heralds = heralds
    sim.differentiate_perf = differentiate
    assert kind.distribution(sim, [1, 1]) == pytest.approx(expected, abs=kind.tolerance)
    assert sim.get_physical_perf() * sim.get_logical_perf() == pytest.approx(0.5, abs=kind.tolerance)


@pytest.mark.parametrize("inputs", [from_source, from_distribution], ids=["source", "distribution"])
def test_a_photon_floor_beyond_int_keeps_nothing(kind, sim, inputs):
    # The filter plus the herald photons once wrapped around to a negative floor, which kept everything.
    def outcome(min_photons):
        sim.min_photons_filter = min_photons
        sim.heralds = {0: 1}
        with pytest.raises(Exception) as raised:
            kind.run(sim, *inputs())
        return raised.type, str(raised.value)

    assert outcome(2**31 - 1) == outcome(3)
