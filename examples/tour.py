"""A tour of the classes that examples/demo.py does not show, a few lines each: .venv/bin/python examples/tour.py"""
import sys

import numpy as np

import corvalith as cz
from haar import haar_unitary

cz.set_seed(42)
cz.Config.compute_max_thread_count = 1  # seeded draws repeat from run to run on one thread


def brief(entries):
    return "{" + ", ".join(f"{key}: {value:.4g}" for key, value in entries.items()) + "}"


# Fock states: n photons in m modes, printed as kets; products, slices, partitions; noise tags and annotations.
state = cz.FockState([1, 0, 2])
print(f"{state}: {state.n} photons in {state.m} modes | times |0,1>: {state * cz.FockState([0, 1])}",
      f"| even modes: {state[::2]}")
print("its photons split into groups of 1 and 2:", [str(groups) for groups in state.partition([1, 2])])
noisy = cz.NoisyFockState(state, [0, 0, 1])  # photons with different tags are distinguishable
print(f"{noisy} splits by tag into {noisy.split_state()};",
      f"{cz.AnnotatedFockState('|0,{lambda:625.2},{lambda:625.3}>')} carries annotations")
try:
    cz.ParsedBasicState("|1,x>")
except ValueError as error:
    print(f"a malformed ket points at the fault:\n{error}")

# Fock spaces: every state of m modes and n photons in natural order, restricted by masks.
print("3 modes, 2 photons:", [str(fs) for fs in cz.FSArray(3, 2)])
print("3 modes, 3 photons, masked by '1**':", [str(fs) for fs in cz.FSArray(3, 3, cz.FSMask(3, 3, ["1**"]))])

# Permanents: exact (Ryser, Glynn), estimated (Gurvits), and the sub-permanents of an (n+1) x n matrix.
estimate, bound = cz.estimate_permanent_fl(np.ones((6, 6)), 20000)
print("perm [[1,2],[3,4]] =", cz.permanent_fl(np.array([[1.0, 2.0], [3.0, 4.0]])),
      f"| Gurvits estimate of perm(ones(6x6)) = 720: {estimate:.1f} +/- {bound:.1f}")
print("sub-permanents of [[1,2],[3,4],[5,6]]:", cz.sub_permanents_cx([[1, 2], [3, 4], [5, 6]]))

# State vectors: superpositions of any kind of state, built by arithmetic, measured and sampled.
bell = cz.FockState([1, 0, 1, 0]) + cz.FockState([0, 1, 0, 1])
mixed = 0.5j * cz.FockState([1, 0]) - cz.NoisyFockState("|0,{1}>")
print(f"{bell}: measuring mode 0 gives {bell.measure([0])}")
print(f"{mixed}: four samples {[str(s) for s in mixed.samples(4)]}")

# Distributions: FSDistribution (normalised, read-only), FSFunction (any sign, editable), SVDistribution (mixtures
# of state vectors), all mappings; BSSamples and BSCount hold samples.
coin = cz.FSDistribution({cz.FockState([1, 0]): 3, cz.FockState([0, 1]): 1})
weights = coin.to_function()
weights[cz.FockState([0, 1])] = -0.5
mixture = cz.SVDistribution({cz.FockState([1, 0]): 0.5, cz.NoisyFockState("|{0},{1}>"): 0.5})
print(f"FSDistribution {brief(coin)}, squared {brief(coin**2)}")
print(f"FSFunction {brief(weights)}")
print(f"SVDistribution {brief(mixture)}, times |1>: {brief(mixture * cz.FockState([1]))}")
counts = cz.BSCount()
for sample in cz.BSSamples(coin.sample(1000)):
    counts.add(sample, 1)
print(f"1000 draws of the FSDistribution: {counts[cz.FockState([1, 0])]} times |1,0>")

# Post-selection: a predicate over states, written as conditions on photon counts in lists of modes.
select = cz.PostSelect("[0,1] == 1 & [2] > 0")
print(f"PostSelect {select}:", select(cz.FockState([1, 0, 2])), select(cz.FockState([1, 1, 1])))

# Strong back-ends: SLOS, SLOS_V2, SLOS_V3 and SLAP give the same probabilities (natural order of FSArray(m, n));
# a mask or a post-selection restricts the output space; SLAPSampler counts samples per output state.
haar = haar_unitary(4, 7)
pair = cz.FockState([1, 1, 0, 0])
for backend in (cz.SLOS(), cz.SLOS_V2(), cz.SLOS_V3(), cz.SLAP()):
    backend.set_unitary(haar)
    backend.set_input_state(pair)
    print(f"{type(backend).__name__}: P(|0,1,0,1>) = {backend.distribution()[cz.FockState([0, 1, 0, 1])]:.12f}")
print(f"|perm(U[[1,3],[0,1]])|^2 = {abs(cz.permanent_cx(np.ascontiguousarray(haar[np.ix_([1, 3], [0, 1])])))**2:.12f}")
filtered = cz.SLOS_V2()
filtered.set_unitary(haar)
filtered.set_input_state(pair)
filtered.set_post_select(cz.PostSelect("[0] == 1"))
print("SLOS_V2 post-selected on [0] == 1:", [str(fs) for fs in filtered.get_states()])
sampler = cz.SLAPSampler()
sampler.set_unitary(haar)
print("SLAPSampler, counts of 10000 samples in the order of FSArray(4, 2):", list(sampler.sampling(pair, 10000)))

# Clifford & Clifford sampling, on the configured threads.
clifford = cz.Clifford2017()
clifford.set_unitary(haar)
clifford.set_input_state(pair)
print("Clifford2017:", [str(s) for s in clifford.samples(5)])

# The source model: a sampler draws noisy inputs; an iterator walks every arrangement with its probability.
source = cz.Source(emission_probability=0.9, multiphoton_component=0.03, indistinguishability=0.81, losses=0.1)
source_sampler = source.create_sampler(cz.FockState([1, 0, 1]), 1)  # at least one photon
print(f"Source: {source_sampler.generate_samples(4)}, P(at least one photon) = {source_sampler.physical_perf:.4f};",
      f"{len(source.generate_distribution(cz.FockState([1, 0, 1])))} inputs in its distribution")

# Logging: nothing is written until initialize; console and file output are then switched on separately.
cz.logging.initialize()  # pass a path to also keep a size-rotating log file
cz.logging.enable_console()
sys.stdout.flush()  # log lines go to the C-level stdout
cz.logging.warn("{} braces are written as they are", cz.logging.channel.user)
