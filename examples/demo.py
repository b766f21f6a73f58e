"""A tour of what corvalith computes: run with `make demo`."""
import corvalith as cz

print(f"corvalith {cz.__version__}: {cz.__doc__}")

cz.set_seed(42)
cz.Config.compute_max_thread_count = 1  # seeded draws repeat from run to run on one thread
print("Config: threads =", cz.Config.compute_max_thread_count,
      "| single precision =", cz.Config.use_single_precision,
      "| unitary check precision =", cz.Config.unitary_check_precision)

# Logging: nothing is written until initialize; console and file output are then switched on separately.
import sys  # noqa: E402
cz.logging.initialize()  # pass a path to also keep a size-rotating log file
cz.logging.enable_console()
sys.stdout.flush()  # log lines go to the C-level stdout
cz.logging.warn("{} braces are written as they are", cz.logging.channel.user)

# Fock states: n photons in m modes, printed as kets; products, slices, partitions and sample containers.
state = cz.FockState([1, 0, 2])
print(f"{state} has {state.n} photons in {state.m} modes; counts {list(state)}; hash {state.__hash__()}")
print("tensor product:", state * cz.FockState([0, 1]), "| square:", state**2, "| even modes:", state[::2])
print("split into groups of 1 and 2:", [str(group) for group in state.partition([1, 2])])
samples = cz.BSSamples([state, state, cz.FockState([3, 0, 0])])
counts = cz.BSCount()
for sample in samples:
    counts.add(sample, 1)
print("samples", samples, "| counts total", counts.total(), "| count of", state, "=", counts[state])

# Annotations and ket texts: photons may carry noise tags or name:value annotations in braces.
wavelength = cz.Annotation("P:H,lambda:625.2")
print("Annotation:", wavelength, "| lambda =", wavelength["lambda"], "| polarization =", wavelength.str_value("P"))
parsed = cz.ParsedBasicState("|{0},0,2{1}>")
print("ParsedBasicState('|{0},0,2{1}>'): counts", parsed.get_fs_vect(), "noise tags", parsed.get_noisy_modes())
try:
    cz.ParsedBasicState("|1,x>")
except ValueError as error:
    print(f"a malformed ket points at the fault:\n{error}")

# Noisy states tag every photon (different tags: distinguishable); annotated states label photons by name.
noisy = cz.NoisyFockState(state, [0, 0, 1])
print(f"{noisy} splits by tag into {noisy.split_state()}; times {cz.FockState([1])} gives {noisy * cz.FockState([1])}")
annotated = cz.AnnotatedFockState("|0,{lambda:625.2},{lambda:625.3}>")
print(f"{annotated} merged with {noisy} gives {annotated.merge(noisy)}")

# Fock spaces: every state of m modes and n photons in natural order, masks, and SLOS layer steps.
import numpy as np  # noqa: E402
space = cz.FSArray(3, 2)
print("space of 3 modes, 2 photons:", [str(fs) for fs in space], "| index of |0,1,1> =", space.find(cz.FockState([0, 1, 1])))
masked = cz.FSArray(3, 3, cz.FSMask(3, 3, ["1**"]))
print("masked by '1**':", [str(fs) for fs in masked])
beam_splitter = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
one = np.empty(2, dtype=complex)  # amplitudes after the photon of mode 0, then after the photon of mode 1
cz.FSMap(cz.FSArray(2, 1), cz.FSArray(2, 0)).compute_slos_layer(beam_splitter, 2, 0, one, np.ones(1))
two = np.empty(3, dtype=complex)
cz.FSMap(cz.FSArray(2, 2), cz.FSArray(2, 1)).compute_slos_layer(beam_splitter, 2, 1, two, one)
cz.FSArray(2, 2).norm_coefs(two)
print("|1,1> through a balanced beam splitter:", [f"{fs}: {a.real:+.3f}" for fs, a in zip(cz.FSArray(2, 2), two)])

# Permanents: exact (Ryser on all threads, Glynn on one), estimated (Gurvits) and row-deleted sub-permanents.
m = np.array([[1.0, 2.0], [3.0, 4.0]])
print("perm [[1,2],[3,4]] =", cz.permanent_fl(m), "| glynn:", cz.permanent_cx(m.astype(complex), "glynn"),
      "| int:", cz.permanent_in(np.array([[1, 2], [3, 4]]), "ryser"))  # 2 threads would pick Glynn
estimate, bound = cz.estimate_permanent_fl(np.ones((6, 6)), 20000)
print(f"Gurvits estimate of perm(ones(6x6)) = 720: {estimate:.1f} +/- {bound:.1f}")
print("sub-permanents of [[1,2],[3,4],[5,6]]:", cz.sub_permanents_cx([[1, 2], [3, 4], [5, 6]]))

# State vectors: superpositions of any kind of state, built by arithmetic, measured and sampled.
bell = cz.FockState([1, 0, 1, 0]) + cz.FockState([0, 1, 0, 1])
print(f"{bell} has m = {bell.m}; measuring mode 0 gives {bell.measure([0])}")
mixed = 0.5j * cz.FockState([1, 0]) - cz.NoisyFockState("|0,{1}>")
cz.set_seed(1)
print(f"{mixed} squared is {mixed**2}; five samples: {[str(s) for s in mixed.samples(5)]}")

# Clifford & Clifford sampling: output states of a Hong-Ou-Mandel beam splitter, drawn on the configured threads.
sampler = cz.Clifford2017()
sampler.set_unitary(np.array([[1, 1], [1, -1]]) / np.sqrt(2))
sampler.set_input_state(cz.FockState([1, 1]))
hom = sampler.samples(1000)
print("Hong-Ou-Mandel:", sampler.sample(), "|", sum(s == cz.FockState([2, 0]) for s in hom), "of 1000 in |2,0>,",
      sum(s == cz.FockState([1, 1]) for s in hom), "in |1,1>")

# Distributions over Fock states: FSDistribution is normalised and read-only (negative entries dropped);
# FSFunction is editable and takes any sign. Both read as mappings of FockState to float.
def brief(entries):
    return "{" + ", ".join(f"{fs}: {value:.4g}" for fs, value in entries.items()) + "}"


coin = cz.FSDistribution({cz.FockState([1, 0]): 3, cz.FockState([0, 1]): 1, cz.FockState([1, 1]): -1})
print("FSDistribution:", brief(coin), "| P(|1,0>) =", coin[cz.FockState([1, 0])], "| m =", coin.m)
print("coin ** 2:", brief(coin**2), "| merged modes:", brief(cz.FSDistribution.tensor_product(coin, coin, True)))
print("three coins, products under 0.05 dropped:",
      brief(cz.FSDistribution.list_tensor_product([coin] * 3, prob_threshold=0.05)))
print("five samples:", coin.sample(5))
weights = coin.to_function()
weights[cz.FockState([0, 1])] = -0.5
weights = 2 * weights + cz.FSFunction({cz.FockState([1, 1]): 1.0})
print("FSFunction:", brief(weights), "-> to_distribution:", brief(weights.to_distribution()))

# Mixtures of pure states of any kind (plain, noisy, superposed): SVDistribution, a mapping of StateVector to weight.
mixture = cz.SVDistribution({cz.FockState([1, 0]): 0.5, cz.NoisyFockState("|{0},{1}>"): 0.25})
mixture[cz.FockState([1, 0]) + cz.FockState([0, 1])] = 0.25
print(f"SVDistribution: {brief(mixture)} | m = {mixture.m}, at most {mixture.n_max} photons")
print("times |1>:", brief(mixture * cz.FockState([1])), "| squared:", len(mixture**2), "entries")
print("four samples:", [str(sv) for sv in mixture.sample(4)])

# Post-selection: a predicate over states, written as conditions on photon counts in lists of modes.
select = cz.PostSelect("[0,1] == 1 & [2] > 0")
print(f"PostSelect {select} on modes {sorted(select.modes)}:", select(cz.FockState([1, 0, 2])),
      select(cz.FockState([1, 1, 1])), select(cz.NoisyFockState("|{1},0,{0}>")))

# Strong simulation: every output probability of an input state through a unitary. SLOS, SLOS_V2, SLOS_V3 and SLAP
# give the same numbers (natural order of FSArray(m, n)); a mask or a post-selection restricts the output states.
rng = np.random.default_rng(7)
z = (rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))) / np.sqrt(2)
q, r = np.linalg.qr(z)
haar = q * (np.diag(r) / abs(np.diag(r)))  # a Haar-random 4x4 unitary
pair = cz.FockState([1, 1, 0, 0])
for backend in (cz.SLOS(), cz.SLOS_V2(), cz.SLOS_V3(), cz.SLAP()):
    backend.set_unitary(haar)
    backend.set_input_state(pair)
    probabilities = backend.all_probabilities()
    print(f"{type(backend).__name__}: {len(probabilities)} outputs summing to {sum(probabilities):.12f};",
          f"P(|0,1,0,1>) = {backend.distribution()[cz.FockState([0, 1, 0, 1])]:.12f}")
rows_1_3_columns_0_1 = np.ascontiguousarray(haar[np.ix_([1, 3], [0, 1])])
print(f"permanent check: |perm(U[[1,3],[0,1]])|^2 = {abs(cz.permanent_cx(rows_1_3_columns_0_1))**2:.12f}")
filtered = cz.SLOS_V2()
filtered.set_unitary(haar)
filtered.set_input_state(pair)
filtered.set_post_select(cz.PostSelect("[0] == 1"))
print("SLOS_V2 post-selected on [0] == 1:", [str(fs) for fs in filtered.get_states()],
      [f"{p:.4f}" for p in filtered.all_probabilities()])
masked = cz.SLAP()
masked.set_unitary(haar)
masked.set_input_state(pair)
masked.set_mask(cz.FSMask(4, 2, ["1***"]))
print("SLAP masked by '1***':", [f"{p:.4f}" for p in masked.all_probabilities()])
slap_sampler = cz.SLAPSampler()
slap_sampler.set_unitary(haar)
print("SLAPSampler, counts of 10000 samples per output state:",
      dict(zip(map(str, cz.FSArray(4, 2)), slap_sampler.sampling(pair, 10000))))

# Circuits cross the module boundary as the bytes of a tarnvale.schema.Circuit message (proto/circuit.proto).
# RectangularDecomposer turns a unitary into a mesh of Mach-Zehnder interferometers; CircuitOptimizer fits the free
# parameters of a template circuit to a unitary. A few lines write a template in the protobuf wire format.
import struct  # noqa: E402


def field(number, payload):  # a length-delimited protobuf field (short payloads)
    return bytes([number << 3 | 2, len(payload)]) + payload


def mesh_template(m):
    """m(m-1)/2 MZIs (phase a, beam splitter, phase b, beam splitter) then m output phases; every phase free."""
    def component(mode, kind, body):  # kind 11: phase shifter, 12: beam splitter
        return field(4, bytes([0x08, mode, 0x10, 1 if kind == 11 else 2]) + field(kind, body))

    def free(name):
        return field(1, field(2, name.encode()))

    def value(x):
        return b"\x09" + struct.pack("<d", x)

    splitter = field(2, value(np.pi / 2)) + b"".join(field(n, value(0.0)) for n in (3, 4, 5, 6))
    parts, k = [], 0
    for layer in range(m):
        for mode in range(layer % 2, m - 1, 2):
            parts += [component(mode, 11, free(f"a{k}")), component(mode, 12, splitter),
                      component(mode, 11, free(f"b{k}")), component(mode, 12, splitter)]
            k += 1
    parts += [component(mode, 11, free(f"out{mode}")) for mode in range(m)]
    return bytes([0x10, m]) + b"".join(parts)


circuit = cz.RectangularDecomposer().decompose(haar, True)  # 6 MZIs and 4 output phases: exactly haar
print(f"RectangularDecomposer: {len(circuit)} bytes of circuit")
optimizer = cz.CircuitOptimizer(haar, mesh_template(4), random_seed=7)
optimizer.set_threshold(1e-10)
fitted = optimizer.optimize(8)
print(f"CircuitOptimizer: {len(fitted)} bytes of fitted circuit, fidelity {optimizer.fidelity:.10f}")

# Imperfect single-photon sources: emission probability, g2, indistinguishability and losses. A sampler draws noisy
# inputs (distinguishable photons carry different noise tags); an iterator walks every arrangement with its
# probability.
source = cz.Source(emission_probability=0.9, multiphoton_component=0.03, indistinguishability=0.81, losses=0.1)
source_sampler = source.create_sampler(cz.FockState([1, 0, 1]), 1)  # at least one photon
print(f"Source: {source_sampler.generate_samples(4)}, P(at least one photon) = {source_sampler.physical_perf:.4f}")
print("as groups of indistinguishable photons:", source_sampler.generate_separated_samples(2))
arrangements = list(source.create_simple_iterator(cz.FockState([1, 1]), 2))
print(f"{len(arrangements)} arrangements of |1,1> with 2 photons or more; most likely:",
      max(arrangements, key=lambda item: item[1]))

# Noisy sampling: a source feeds a circuit sampled by Clifford2017; a photon floor, heralds and a post-selection
# select the output. The physical performance is the share kept by the floor (and detectors), the logical one the
# share of that which meets the heralds and the post-selection.
clifford = cz.Clifford2017()
clifford.set_unitary(haar)
simulator = cz.SamplingSimulator(clifford)
simulator.min_photons_filter = 2
simulator.heralds = {3: 0}
simulator.postselect = cz.PostSelect("[0] < 2")
noisy_samples = simulator.samples(source, cz.FockState([1, 1, 1, 0]), 1000, None)
tally = cz.BSCount()
for sample in noisy_samples:
    tally.add(sample, 1)
print(f"SamplingSimulator: {len(noisy_samples)} samples, physical perf {simulator.get_physical_perf():.3f},",
      f"logical perf {simulator.get_logical_perf():.3f}; |0,1,1,0> drawn {tally[cz.FockState([0, 1, 1, 0])]} times")

# Exact noisy simulation: StrongSimulator runs a strong back-end over every input a source can deliver, then applies
# detectors, heralds, a post-selection and a photon floor. Hong-Ou-Mandel with photons of indistinguishability 0.9:
# coincidences in |1,1> with probability (1 - 0.9) / 2.
hom_backend = cz.SLOS()
hom_backend.set_unitary(np.array([[1, 1], [1, -1]]) / np.sqrt(2))
strong = cz.StrongSimulator(hom_backend)
print("StrongSimulator:", brief(strong.probs_svd(cz.Source(indistinguishability=0.9), cz.FockState([1, 1]))))
# Detectors go in as serialized tarnvale.schema.IDetector messages: here a threshold detector (at most 1 detection).
threshold = field(2, bytes([0x10, 0, 0x18, 1, 0x21]) + struct.pack("<d", 1.0))
strong.set_detectors([threshold, threshold])
strong.min_photons_filter = 2
coincidences = strong.probs_svd(cz.Source(emission_probability=0.9, indistinguishability=0.9), cz.FockState([1, 1]))
print(f"with threshold detectors, two clicks wanted: {brief(coincidences)}, physical perf",
      f"{strong.get_physical_perf():.4f} (0.9 * 0.9 * 0.05), logical perf {strong.get_logical_perf():.4f}")
