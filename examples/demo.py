"""A tour of what corvalith computes: run with `make demo`."""
import corvalith as cz

print(f"corvalith {cz.__version__}: {cz.__doc__}")

cz.set_seed(42)
cz.Config.compute_max_thread_count = 2
print("Config: threads =", cz.Config.compute_max_thread_count,
      "| single precision =", cz.Config.use_single_precision,
      "| unitary check precision =", cz.Config.unitary_check_precision)
