"""A tour of what corvalith computes: run with `make demo`."""
import corvalith as cz

print(f"corvalith {cz.__version__}: {cz.__doc__}")

cz.set_seed(42)
cz.Config.compute_max_thread_count = 2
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
