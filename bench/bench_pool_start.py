"""The first parallel call of a process, which starts the pool's workers, against a later call in the same process.

run: .venv/bin/python bench/bench_pool_start.py [32 256]     (thread counts; 32 and 256 by default)

Each fresh process times a 16x16 real Ryser permanent as its first parallel call, then the same call again once the
workers run (the best of 20, the reference); the table shows the median of 9 processes of each.
"""
import os
import statistics
import subprocess
import sys
import textwrap

from _common import cpu_model

PROCESSES = 9

CHILD = textwrap.dedent("""
    import sys
    import time

    import numpy as np

    import corvalith as cz

    cz.Config.compute_max_thread_count = 1  # nothing before the timed call starts the pool
    a = np.random.default_rng(3).normal(size=(16, 16))
    expected = cz.permanent_fl(a, "glynn")  # on the calling thread alone
    cz.Config.compute_max_thread_count = int(sys.argv[1])
    start = time.perf_counter()
    first_value = cz.permanent_fl(a, "ryser")
    first = time.perf_counter() - start
    later = []
    for _ in range(20):
        start = time.perf_counter()
        cz.permanent_fl(a, "ryser")
        later.append(time.perf_counter() - start)
    assert abs(first_value - expected) <= 1e-9 * abs(expected), (first_value, expected)
    print(first, min(later))
""")


def fresh_process(threads):
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}  # no BLAS threads beside the pool's
    out = subprocess.run([sys.executable, "-c", CHILD, str(threads)], capture_output=True, text=True, env=env,
                         check=True)
    first, later = map(float, out.stdout.split())
    return first, later


print(f"machine: {cpu_model()}, {os.cpu_count()} hardware threads; median of {PROCESSES} fresh processes")
print(f"{'threads':>7} {'first call':>12} {'later call':>12} {'first/later':>12}")
for threads in [int(s) for s in sys.argv[1:]] or [32, 256]:
    runs = [fresh_process(threads) for _ in range(PROCESSES)]
    first = statistics.median(r[0] for r in runs)
    later = statistics.median(r[1] for r in runs)
    print(f"{threads:>7} {first * 1e3:>10.2f}ms {later * 1e3:>10.2f}ms {first / later:>11.1f}x")
