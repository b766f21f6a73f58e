"""The lane kernels' speed over fresh processes whose heaps are laid out differently, one thread each.

run: .venv/bin/python bench/bench_permanent_layout.py [--quick] [processes]     (default 12 processes, 6 with --quick)

Each process allocates its own pattern of blocks before the first call, so the kernels' buffers land at different
addresses, and times every kernel: the best of several calls spread over rounds, in CPU time of the calling thread
(every kernel runs there on one thread), so that other load on the machine blurs the spread as little as it can.
The table shows the minimum, median and maximum of those best times over the processes: a kernel whose speed
depends on where its buffers land shows a max/min well above 1. The reference is thewalrus's permanent of the same
real matrix on one thread, timed in the same processes.
"""
import json
import os
import statistics
import subprocess
import sys

from _common import cpu_model, peer

# The children inherit these: NumPy's QR and thewalrus's parallel loops would otherwise leave threads spinning beside
# the timed calls, and the reference runs on one thread like the kernels.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("NUMBA_NUM_THREADS", "1")

QUICK = "--quick" in sys.argv
counts = [int(a) for a in sys.argv[1:] if a.isdigit()]
PROCESSES = counts[0] if counts else (6 if QUICK else 12)

# One process: pad the heap with blocks sized by its index (above 512 bytes, so that they come from malloc and not
# from Python's small-object pools), then time each kernel. Prints one JSON object of best times in seconds.
CHILD = r"""
import importlib, json, sys, time
import numpy as np
index = int(sys.argv[1])
pads = [bytearray(600 + 16 * ((index * 5 + k * 3) % 13)) for k in range(index % 7 + 1)]
pads.append(np.empty(80 + 2 * index))
import corvalith as cz
cz.Config.compute_max_thread_count = 1
rng = np.random.default_rng(11)
real = rng.normal(size=(20, 20))
cx = rng.normal(size=(20, 20)) + 1j * rng.normal(size=(20, 20))
real_sub = rng.normal(size=(21, 20))
cx_sub = rng.normal(size=(21, 20)) + 1j * rng.normal(size=(21, 20))
slap = cz.SLAP()
slap.set_unitary(np.linalg.qr(rng.normal(size=(16, 16)) + 1j * rng.normal(size=(16, 16)))[0])
slap.set_input_state(cz.FockState([1] * 8 + [0] * 8))

kernels = {  # name: (call, calls per round)
    "permanent_fl glynn 20x20": (lambda: cz.permanent_fl(real, "glynn"), 5),
    "permanent_cx glynn 20x20": (lambda: cz.permanent_cx(cx, "glynn"), 2),
    "permanent_fl ryser 20x20": (lambda: cz.permanent_fl(real, "ryser"), 5),
    "permanent_cx ryser 20x20": (lambda: cz.permanent_cx(cx, "ryser"), 2),
    "sub_permanents_fl 21x20": (lambda: cz.sub_permanents_fl(real_sub), 2),
    "sub_permanents_cx 21x20": (lambda: cz.sub_permanents_cx(cx_sub), 1),
    "SLAP 8 photons 16 modes": (lambda: slap.all_probabilities(), 1),
    "estimate_permanent_cx 20x20": (lambda: cz.estimate_permanent_cx(cx, 40000), 1),
}
try:
    walrus = importlib.import_module("thewalrus")
    kernels["reference: thewalrus 20x20"] = (lambda: walrus.perm(real), 1)
except Exception:
    pass
best = {}
for fn, _ in kernels.values():
    fn()
# Rounds over all kernels, so that a spell of load on the machine does not fall on one kernel's every call.
for _ in range(8):
    for name, (fn, calls) in kernels.items():
        for _ in range(calls):
            start = time.thread_time()
            fn()
            elapsed = time.thread_time() - start
            best[name] = min(best.get(name, elapsed), elapsed)
print(json.dumps(best))
"""


def ms(t):
    return f"{t * 1e3:9.3f}ms"


print(f"machine: {cpu_model()}; kernels: {os.environ.get('CORVALITH_SIMD', 'the fastest the CPU runs')};"
      f" {PROCESSES} fresh processes, one thread, CPU time of the best call")
if peer("thewalrus") is None:
    print("(the reference row is missing)")
runs = []
for index in range(PROCESSES):
    out = subprocess.run([sys.executable, "-c", CHILD, str(index)], capture_output=True, text=True, check=True)
    runs.append(json.loads(next(line for line in out.stdout.splitlines() if line.startswith("{"))))
print(f"\n{'kernel':<28} {'min':>11} {'median':>11} {'max':>11} {'max/min':>8}")
for name in runs[0]:
    times = [run[name] for run in runs]
    low, mid, high = min(times), statistics.median(times), max(times)
    print(f"{name:<28} {ms(low)} {ms(mid)} {ms(high)} {high / low:>7.2f}x")
first = "permanent_fl glynn 20x20"
print(f"\n{first}, each process: " + " ".join(f"{run[first] * 1e3:.2f}" for run in runs) + " ms")
