"""The experiments of examples/demo.py checked against physics; the example scripts and the README's snippets run."""
import math
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import corvalith as cz
import demo

ROOT = pathlib.Path(__file__).resolve().parents[2]
CNOT = {"00": "00", "01": "01", "10": "11", "11": "10"}


@pytest.fixture
def one_thread():
    saved = cz.Config.compute_max_thread_count
    cz.Config.compute_max_thread_count = 1
    yield
    cz.Config.compute_max_thread_count = saved


def test_hong_ou_mandel_coincidences_are_half_the_distinguishability():
    rows = demo.hong_ou_mandel()
    assert [m for m, _ in rows] == pytest.approx(np.linspace(0, 1, 11))
    for m, coincidences in rows:
        assert coincidences == pytest.approx((1 - m) / 2, abs=1e-12)


def photon_modes(bits):
    return [mode for mode, n in enumerate(demo.dual_rail(bits)) if n]


def test_cnot_interferometer_gives_a_third_of_the_gate():
    u = demo.cnot_unitary()
    np.testing.assert_allclose(u @ u.conj().T, np.eye(6), atol=1e-15)
    for bits in demo.QUBITS:
        for out in demo.QUBITS:
            a = u[np.ix_(photon_modes(out), photon_modes(bits))]
            amplitude = a[0, 0] * a[1, 1] + a[0, 1] * a[1, 0]  # the permanent
            assert amplitude == pytest.approx(1 / 3 if CNOT[bits] == out else 0, abs=1e-15), (bits, out)


def pair_probability(u, inputs, outputs, overlap):
    """Two photons, one per input mode, found one per output mode: with probability `overlap` they are
    indistinguishable and interfere, otherwise each goes its own way."""
    a = u[np.ix_(outputs, inputs)]
    quantum = abs(a[0, 0] * a[1, 1] + a[0, 1] * a[1, 0]) ** 2
    classical = abs(a[0, 0] * a[1, 1]) ** 2 + abs(a[0, 1] * a[1, 0]) ** 2
    return overlap * quantum + (1 - overlap) * classical


@pytest.mark.parametrize(("source", "overlap", "transmission"), [
    pytest.param({}, 1.0, 1.0, id="perfect"),
    pytest.param({"indistinguishability": 0.9}, 0.9, 1.0, id="distinguishable"),
    pytest.param({"emission_probability": 0.9, "losses": 0.1}, 1.0, 0.81, id="lossy"),
])
def test_cnot_truth_table_and_success(source, overlap, transmission):
    table, success = demo.cnot(cz.Source(**source))
    u = demo.cnot_unitary()
    for bits in demo.QUBITS:
        p = [pair_probability(u, photon_modes(bits), photon_modes(out), overlap) for out in demo.QUBITS]
        assert table[bits] == pytest.approx(np.array(p) / sum(p), abs=1e-12)
        assert success[bits] == pytest.approx(transmission**2 * sum(p), abs=1e-12)
    if not source:
        assert all(table[bits] == pytest.approx([float(out == CNOT[bits]) for out in demo.QUBITS], abs=1e-12)
                   for bits in demo.QUBITS)
        assert all(s == pytest.approx(1 / 9, abs=1e-12) for s in success.values())


def test_cnot_of_the_noisy_source_errs_and_succeeds_less():
    table, success = demo.cnot(cz.Source(**demo.NOISY_SOURCE))
    for bits in demo.QUBITS:
        assert sum(table[bits]) == pytest.approx(1)
        assert 0.5 < table[bits][demo.QUBITS.index(CNOT[bits])] < 1
        assert 0 < success[bits] < 1 / 9


def test_sampled_distribution_is_within_its_noise_of_the_exact_one(one_thread):
    run = demo.boson_sampling(n_samples=100_000)
    assert sum(run.counts.values()) == 100_000
    assert sum(run.exact.values()) == pytest.approx(1, abs=1e-12)
    assert all(sum(s) >= 4 and max(s) <= 1 for s in run.counts)  # four clicks or more, threshold detectors
    assert run.distance < run.bound
    shots = 100_000 / run.physical_perf
    noise = math.sqrt(run.exact_physical_perf * (1 - run.exact_physical_perf) / shots)
    assert run.physical_perf == pytest.approx(run.exact_physical_perf, abs=5 * noise)


def test_noise_bound_holds_for_samples_of_the_distribution_itself():
    rng = np.random.default_rng(5)
    p = rng.dirichlet(np.ones(50))
    n = 10_000
    counts = rng.multinomial(n, p)
    distance = 0.5 * np.abs(counts / n - p).sum()
    expected, bound = demo.noise_of(p, n)
    assert expected < bound and distance < bound
    assert expected == pytest.approx(distance, rel=0.5)


def test_decomposition_rebuilds_the_unitary_and_the_fit_reaches_its_threshold(one_thread):
    run = demo.decompose_and_fit()
    assert run.mzis == 8 * 7 // 2
    assert run.error < run.precision
    assert run.fidelity > 1 - run.threshold
    assert run.fitted_fidelity == pytest.approx(run.fidelity, abs=1e-12)


@pytest.mark.parametrize("script", ["demo.py", "tour.py"])
def test_example_runs_to_the_end(script):
    run = subprocess.run([sys.executable, str(ROOT / "examples" / script)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr


README_SNIPPETS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


@pytest.mark.parametrize("snippet", README_SNIPPETS, ids=[f"snippet-{i}" for i in range(len(README_SNIPPETS))])
def test_readme_snippet_runs_as_it_stands(snippet, tmp_path):
    run = subprocess.run([sys.executable, "-c", snippet], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
