"""Four experiments of linear optics, each computed exactly and, where it is sampled, checked against the exact
answer: run with `make demo`. Each experiment is a function that returns its figures (the tests check them against
physics) and a function that prints them; examples/tour.py shows the other classes.
"""
import collections
import math
import time

import numpy as np

import corvalith as cz
from circuit_wire import circuit, unitary
from circuit_writer import THRESHOLD, mesh
from haar import haar_unitary

# An imperfect single-photon source: it emits with probability 0.9, g2 = 0.02, two of its photons overlap to 0.92,
# and 10% of the photons are lost on the way.
NOISY_SOURCE = {"emission_probability": 0.9, "multiphoton_component": 0.02, "indistinguishability": 0.92,
                "losses": 0.1}
BALANCED = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def bar(value, full, width=40, mark="#"):
    return mark * round(width * value / full)


# 1. Two photons meet on a balanced beam splitter: they leave together unless they can be told apart, so the
# coincidences P(|1,1>) fall to (1 - M) / 2 for photons whose wavepackets overlap to M.
def hong_ou_mandel(overlaps=np.linspace(0, 1, 11)):
    """[(M, P(|1,1>))] for |1,1> on a balanced beam splitter, fed by a source of indistinguishability M."""
    splitter = cz.SLOS()
    splitter.set_unitary(BALANCED)
    simulator = cz.StrongSimulator(splitter)
    coincidence = cz.FockState([1, 1])
    return [(m, simulator.probs_svd(cz.Source(indistinguishability=m), coincidence)[coincidence]) for m in overlaps]


def show_hong_ou_mandel():
    print("1. Hong-Ou-Mandel dip: |1,1> on a balanced beam splitter; coincidences P(|1,1>) against the overlap M")
    print(f"{'M':>7} {'P(|1,1>)':>9} {'(1-M)/2':>8}")
    for m, p in hong_ou_mandel():
        print(f"{m:7.1f} {p:9.4f} {(1 - m) / 2:8.4f}  {bar(p, 0.5)}".rstrip())


# 2. Noisy boson sampling: photons of the imperfect source through a Haar-random interferometer, seen by threshold
# detectors; samples drawn by SamplingSimulator beside the exact distribution of StrongSimulator.
SamplingRun = collections.namedtuple("SamplingRun", "counts exact seconds physical_perf exact_physical_perf "
                                                    "distance expected_distance bound")


def total_variation(counts, exact):
    n = sum(counts.values())
    return 0.5 * (sum(abs(counts[s] / n - p) for s, p in exact.items())
                  + sum(c / n for s, c in counts.items() if s not in exact))


def noise_of(probabilities, n):
    """The distance that n samples of the exact distribution show by chance: its expectation (normal approximation)
    and a bound that it exceeds with probability below 1e-6 (its expectation is at most half the sum of the standard
    deviations, and one sample moves it by at most 1/n, so McDiarmid's inequality bounds the excess)."""
    p = np.asarray(probabilities)
    spread = np.sqrt(p * (1 - p) / n)
    expected = np.sum(spread) / math.sqrt(2 * math.pi)
    return float(expected), float(np.sum(spread) / 2 + math.sqrt(math.log(1e6) / (2 * n)))


def boson_sampling(n_samples=100_000, photons=4, m=8, seed=2024):
    """Samples of photons x |1> then vacuum, through an m-mode Haar-random unitary, with at least as many clicks."""
    u = haar_unitary(m, np.random.default_rng(seed))
    expected = cz.FockState([1] * photons + [0] * (m - photons))
    source = cz.Source(**NOISY_SOURCE)

    clifford = cz.Clifford2017()
    clifford.set_unitary(u)
    sampling = cz.SamplingSimulator(clifford)
    slos = cz.SLOS()
    slos.set_unitary(u)
    strong = cz.StrongSimulator(slos)
    strong.rel_precision = 1e-10  # keep input arrangements down to 1e-10 of the likeliest
    for simulator in (sampling, strong):
        simulator.set_detectors([THRESHOLD] * m)
        simulator.min_photons_filter = photons

    cz.set_seed(seed)
    start = time.perf_counter()
    counts = collections.Counter(sampling.samples(source, expected, n_samples, None))
    seconds = time.perf_counter() - start
    exact = dict(strong.probs_svd(source, expected).items())
    expected_distance, bound = noise_of(list(exact.values()), n_samples)
    return SamplingRun(counts, exact, seconds, sampling.get_physical_perf(), strong.get_physical_perf(),
                       total_variation(counts, exact), expected_distance, bound)


def show_boson_sampling():
    run = boson_sampling()
    n = sum(run.counts.values())
    print("\n2. Noisy boson sampling: 4 photons in 8 modes through a Haar-random unitary, threshold detectors")
    print("   source: emission 0.9, g2 0.02, indistinguishability 0.92, losses 0.1")
    print(f"   kept: 4 clicks or more, {run.physical_perf:.2%} of the shots ({run.exact_physical_perf:.2%} exactly)")
    print(f"   {n} samples in {run.seconds:.2f} s on one thread: {n / run.seconds:,.0f} samples/s")
    print(f"   the most frequent of {len(run.exact)} outcomes, sampled (#) and exact:")
    top = run.counts.most_common(8)
    for state, count in top:
        print(f"   {state} {count / n:.4f} {run.exact[state]:.4f}  {bar(count / n, top[0][1] / n)}")
    print(f"   total-variation distance {run.distance:.4f}; expected from {n} samples {run.expected_distance:.4f},",
          f"bound {run.bound:.4f}")


# 3. A CNOT gate on dual-rail qubits (a photon in the first or the second mode of a pair): three beam splitters of
# reflectivity 1/3 between two balanced ones on the target, post-selected on one photon per qubit and none in the
# two empty ancilla modes. It succeeds with probability 1/9.
QUBITS = ["00", "01", "10", "11"]  # control then target


def on_modes(m, modes, block):
    """The identity of m modes with the 2x2 block acting on the two modes given."""
    u = np.eye(m, dtype=complex)
    u[np.ix_(modes, modes)] = block
    return u


def cnot_unitary():
    """Modes: 0 ancilla, 1-2 control, 3-4 target, 5 ancilla. The three 1/3 splitters multiply every amplitude by
    1/sqrt(3); the one between control mode 2 and target mode 4 also flips the sign of |1,1> (a controlled Z), and
    the balanced splitters on the target turn the controlled Z into a CNOT."""
    third = np.array([[1, math.sqrt(2)], [-math.sqrt(2), 1]]) / math.sqrt(3)
    target = on_modes(6, [3, 4], BALANCED)
    controlled_z = on_modes(6, [0, 1], third) @ on_modes(6, [2, 4], third) @ on_modes(6, [3, 5], third)
    return target @ controlled_z @ target


def dual_rail(bits):
    return [0] + [1 - int(bits[0]), int(bits[0]), 1 - int(bits[1]), int(bits[1])] + [0]


def cnot(source):
    """Truth table {input: [P(output) for output in QUBITS]} given success, and {input: success probability}."""
    slos = cz.SLOS()
    slos.set_unitary(cnot_unitary())
    gate = cz.StrongSimulator(slos)
    gate.heralds = {0: 0, 5: 0}
    gate.keep_heralds = False
    gate.postselect = cz.PostSelect("[1,2] == 1 & [3,4] == 1")
    table, success = {}, {}
    for bits in QUBITS:
        output = gate.probs_svd(source, cz.FockState(dual_rail(bits)))
        table[bits] = [output[cz.FockState(dual_rail(out)[1:5])] for out in QUBITS]
        success[bits] = gate.get_physical_perf() * gate.get_logical_perf()
    return table, success


def show_cnot():
    print("\n3. Post-selected CNOT in dual rail: heralds {0: 0, 5: 0}, post-selection \"[1,2] == 1 & [3,4] == 1\"")
    perfect, perfect_success = cnot(cz.Source())
    noisy, noisy_success = cnot(cz.Source(**NOISY_SOURCE))
    print(f"   P(out | in) and success; 1/9 = {1 / 9:.4f}")
    print(f"   {'':7}{'perfect source':^32}  {'imperfect source':^32}".rstrip())
    outs = " ".join(f"{out:>5}" for out in QUBITS)
    print(f"   in\\out {outs}  success  {outs}  success")
    for bits in QUBITS:
        print(f"   {bits:6}", " ".join(f"{p:5.3f}" for p in perfect[bits]), f"  {perfect_success[bits]:.4f} ",
              " ".join(f"{p:5.3f}" for p in noisy[bits]), f"  {noisy_success[bits]:.4f}")


# 4. A Haar-random 8x8 unitary, decomposed into a rectangular mesh of Mach-Zehnder interferometers and rebuilt from
# the phases of the mesh; then the same mesh with free phases fitted to it by CircuitOptimizer.
Decomposition = collections.namedtuple("Decomposition", "mzis error precision seconds fidelity threshold "
                                                        "fitted_fidelity fit_seconds")


def decompose_and_fit(m=8, seed=2024):
    u = haar_unitary(m, np.random.default_rng(seed + 1))
    decomposer = cz.RectangularDecomposer()
    start = time.perf_counter()
    decoded = circuit(decomposer.decompose(u, True))
    seconds = time.perf_counter() - start
    mzis = sum(c["kind"] == "beam_splitter" for c in decoded["components"]) // 2
    error = float(np.abs(unitary(decoded) - u).max())

    threshold = 1e-10
    optimizer = cz.CircuitOptimizer(u, mesh(m), random_seed=seed)
    optimizer.set_threshold(threshold)
    start = time.perf_counter()
    fitted = unitary(circuit(optimizer.optimize(4)))
    fit_seconds = time.perf_counter() - start
    fitted_fidelity = abs(np.trace(u.conj().T @ fitted)) ** 2 / m**2  # |Tr(U^dagger V)|^2 / m^2
    return Decomposition(mzis, error, decomposer.get_precision(), seconds, optimizer.fidelity, threshold,
                         fitted_fidelity, fit_seconds)


def show_decompose_and_fit():
    run = decompose_and_fit()
    print("\n4. A Haar-random 8x8 unitary U as a rectangular mesh (RectangularDecomposer)")
    print(f"   {run.mzis} MZIs and 8 output phases in {run.seconds * 1e3:.1f} ms")
    print(f"   the mesh rebuilt from its phases: max |mesh - U| = {run.error:.0e}, within the fit precision",
          f"{run.precision:g}")
    print("   (NLopt's PRAXIS seeds its random steps from the clock: this figure varies from run to run)")
    print(f"   the mesh with free phases fitted to U by CircuitOptimizer in {run.fit_seconds * 1e3:.0f} ms:",
          f"fidelity {run.fidelity:.12f}")
    print(f"   |Tr(U^dagger V)|^2 / 64 of the fitted circuit V: {run.fitted_fidelity:.12f}")


def main():
    print(f"corvalith {cz.__version__}: {cz.__doc__}\n")
    cz.Config.compute_max_thread_count = 1  # seeded draws repeat from run to run on one thread
    show_hong_ou_mandel()
    show_boson_sampling()
    show_cnot()
    show_decompose_and_fit()
    print("\nThe other classes: .venv/bin/python examples/tour.py")


if __name__ == "__main__":
    main()
