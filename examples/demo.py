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

# Permanents: exact (Ryser on all threads, Glynn on one), estimated (Gurvits) and row-deleted sub-permanents.
import numpy as np  # noqa: E402

m = np.array([[1.0, 2.0], [3.0, 4.0]])
print("perm [[1,2],[3,4]] =", cz.permanent_fl(m), "| glynn:", cz.permanent_cx(m.astype(complex), "glynn"),
      "| int:", cz.permanent_in(np.array([[1, 2], [3, 4]]), "ryser"))  # 2 threads would pick Glynn
estimate, bound = cz.estimate_permanent_fl(np.ones((6, 6)), 20000)
print(f"Gurvits estimate of perm(ones(6x6)) = 720: {estimate:.1f} +/- {bound:.1f}")
print("sub-permanents of [[1,2],[3,4],[5,6]]:", cz.sub_permanents_cx([[1, 2], [3, 4], [5, 6]]))
