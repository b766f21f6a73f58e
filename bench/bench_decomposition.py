"""Rectangular decomposition of seeded Haar unitaries, ours (with phase correction) beside
strawberryfields.decompositions.rectangular, on the same matrices in the same run.

run: python bench/bench_decomposition.py [16 32 64] [--peer-python PATH]

The peer needs scipy < 1.14 (it imports scipy.integrate.simps), pinned in the bench extra. When it does not import
here, --peer-python (or CORVALITH_BENCH_PEER_PYTHON) names an interpreter of a side environment that has it: the
matrices are saved and the peer is timed there on the same matrices.
Reconstruction errors are max-abs over the entries: ours decoded from the bytes and multiplied out in NumPy, the
peer's T matrices multiplied out in NumPy.
"""
import argparse
import json
import os
import pathlib
import subprocess
import tempfile

# The peer's 2 x 2 updates are dense m x m products: one BLAS thread, in this process and in a side environment.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import corvalith as cz  # noqa: E402
from _common import best_time, cpu_model, haar, peer, ratio  # noqa: E402
from circuit_wire import circuit, unitary  # noqa: E402

PEER_SCRIPT = r"""
import json, sys, timeit
import numpy as np
from strawberryfields.decompositions import rectangular, T, Ti

def rebuild(tilist, diag, tlist):
    u = np.diag(diag)
    for t in reversed(tlist):
        u = T(*t).conj().T @ u
    for t in reversed(tilist):
        u = u @ Ti(*t).conj().T
    return u

def measure(u, repeat):
    seconds = min(timeit.repeat(lambda: rectangular(u), number=1, repeat=repeat))
    return seconds, float(np.max(np.abs(rebuild(*rectangular(u)) - u)))

if __name__ == "__main__":
    data = np.load(sys.argv[1])
    print(json.dumps({key: measure(data[key], int(sys.argv[2])) for key in data.files}))
"""


def peer_in_process():
    module = peer("strawberryfields.decompositions")
    if module is None:
        return None
    namespace = {}
    exec(PEER_SCRIPT, namespace)
    return namespace["measure"]


def peer_in_side_environment(python, matrices, repeat):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "matrices.npz")
        np.savez(path, **{str(m): u for m, u in matrices.items()})
        script = os.path.join(folder, "peer.py")
        with open(script, "w") as f:
            f.write(PEER_SCRIPT)
        out = subprocess.run([python, script, path, str(repeat)], check=True, capture_output=True, text=True)
    return {int(k): tuple(v) for k, v in json.loads(out.stdout).items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[16, 32, 64])
    parser.add_argument("--peer-python", default=os.environ.get("CORVALITH_BENCH_PEER_PYTHON"))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    matrices = {m: haar(m, rng) for m in args.sizes}

    ours = {}
    decomposer = cz.RectangularDecomposer()
    for m, u in matrices.items():
        seconds = best_time(lambda: decomposer.decompose(u, True), repeat=args.repeat)
        error = float(np.max(np.abs(unitary(circuit(decomposer.decompose(u, True))) - u)))
        ours[m] = (seconds, error)

    measure = peer_in_process()
    where = "in process"
    if measure is not None:
        theirs = {m: measure(u, args.repeat) for m, u in matrices.items()}
    elif args.peer_python:
        theirs = peer_in_side_environment(args.peer_python, matrices, args.repeat)
        where = f"side environment {args.peer_python}"
    else:
        theirs = {}
        print("skipping peer strawberryfields: not importable here and no --peer-python given")

    print(f"Rectangular decomposition of seeded Haar unitaries ({cpu_model()}); peer timed {where}")
    print(f"{'m':>4} {'corvalith':>12} {'strawberryfields':>17} {'ratio':>8} {'our error':>10} {'peer error':>11}")
    for m in args.sizes:
        t, e = ours[m]
        pt, pe = theirs.get(m, (None, None))
        peer_time = f"{pt * 1e3:>14.1f} ms" if pt else f"{'-':>17}"
        peer_error = f"{pe:>11.1e}" if pe is not None else f"{'-':>11}"
        print(f"{m:>4} {t * 1e3:>9.2f} ms {peer_time} {ratio(pt, t)} {e:>10.1e} {peer_error}")

    kernel = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_decomposition"
    if kernel.exists():
        print("\nC++ per-fit cost (best of 5 decompositions, its own seeded Haar matrices):")
        print(subprocess.run([str(kernel), *map(str, args.sizes)], check=True, capture_output=True,
                             text=True).stdout, end="")
    else:
        print(f"\nskipping the per-fit figures: {kernel} is not built (make build)")


if __name__ == "__main__":
    main()
