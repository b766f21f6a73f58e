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

# Clifford & Clifford sampling: output states of a Hong-Ou-Mandel beam splitter, drawn on the configured threads.
import numpy as np  # noqa: E402
sampler = cz.Clifford2017()
sampler.set_unitary(np.array([[1, 1], [1, -1]]) / np.sqrt(2))
sampler.set_input_state(cz.FockState([1, 1]))
hom = sampler.samples(1000)
print("Hong-Ou-Mandel:", sampler.sample(), "|", sum(s == cz.FockState([2, 0]) for s in hom), "of 1000 in |2,0>,",
      sum(s == cz.FockState([1, 1]) for s in hom), "in |1,1>")
