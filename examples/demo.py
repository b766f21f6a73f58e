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

# Annotations and ket texts: photons may carry noise tags or name:value annotations in braces.
wavelength = cz.Annotation("P:H,lambda:625.2")
print("Annotation:", wavelength, "| lambda =", wavelength["lambda"], "| polarization =", wavelength.str_value("P"))
parsed = cz.ParsedBasicState("|{0},0,2{1}>")
print("ParsedBasicState('|{0},0,2{1}>'): counts", parsed.get_fs_vect(), "noise tags", parsed.get_noisy_modes())
try:
    cz.ParsedBasicState("|1,x>")
except ValueError as error:
    print(f"a malformed ket points at the fault:\n{error}")
