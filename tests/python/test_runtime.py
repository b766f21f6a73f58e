import importlib.metadata
import itertools
import math
import re
import subprocess
import sys
import textwrap

import pytest

import corvalith as cz
from child_process import run_with_address_room, start_with_address_room


def test_module_attributes():
    assert cz.__version__ == importlib.metadata.version("corvalith")
    assert cz.__doc__ == "Optimized C++ classes and functions"


def test_reimport_returns_same_module_without_rerunning_body():
    config_class = cz.Config
    del sys.modules["corvalith"]
    again = importlib.import_module("corvalith")
    assert again is cz
    assert again.Config is config_class


def test_config_defaults_and_docstring():
    assert cz.Config.use_single_precision is False
    assert isinstance(cz.Config.unitary_check_precision, float)
    assert cz.Config.__doc__.startswith("Corvalith global configuration\n\nAll its members")
    assert cz.Config.__doc__.endswith(">>> cz.Config.unitary_check_precision = 1e-4\n")
    with pytest.raises(TypeError):
        cz.Config()


def test_config_initial_values_in_a_fresh_interpreter():
    script = "import corvalith as cz; c = cz.Config; " \
             "print(c.compute_max_thread_count, c.use_single_precision, c.unitary_check_precision)"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["0", "False", "1e-06"], out.stderr


@pytest.fixture
def restore_config():
    saved = (cz.Config.compute_max_thread_count, cz.Config.use_single_precision, cz.Config.unitary_check_precision)
    yield
    (cz.Config.compute_max_thread_count, cz.Config.use_single_precision, cz.Config.unitary_check_precision) = saved


@pytest.mark.parametrize(("name", "value", "read_back"), [
    pytest.param("compute_max_thread_count", 3, 3, id="threads"),
    pytest.param("compute_max_thread_count", -1, 4294967295, id="threads-minus-one"),
    pytest.param("compute_max_thread_count", -2**31, 2**31, id="threads-int32-min"),
    pytest.param("use_single_precision", True, True, id="single"),
    pytest.param("unitary_check_precision", 1, 1.0, id="precision-int"),
    pytest.param("unitary_check_precision", 1e-4, 1e-4, id="precision"),
], )
def test_config_properties_read_back(restore_config, name, value, read_back):
    setattr(cz.Config, name, value)
    got = getattr(cz.Config, name)
    assert got == read_back and type(got) is type(read_back)


@pytest.mark.parametrize("value", [float("nan"), -1e-9, -math.inf], ids=["nan", "negative", "minus-inf"])
def test_unitary_check_precision_refuses_what_fails_every_matrix(restore_config, value):
    before = cz.Config.unitary_check_precision
    with pytest.raises(ValueError, match="unitary_check_precision must be a non-negative number"):
        cz.Config.unitary_check_precision = value
    assert cz.Config.unitary_check_precision == before
    cz.Config.unitary_check_precision = 0.0  # exact unitarity only: still a valid tolerance


@pytest.mark.parametrize("value", [2**31, 2.0, "1"], ids=["over-int32", "float", "str"])
def test_config_thread_count_refuses(restore_config, value):
    with pytest.raises(TypeError):
        cz.Config.compute_max_thread_count = value


@pytest.mark.parametrize("seed", [0, 42, 4294967295])
def test_set_seed_accepts_unsigned_32(seed):
    assert cz.set_seed(seed) is None


@pytest.mark.parametrize("seed", [-1, 2**32, 1.5], ids=["negative", "too-large", "float"])
def test_set_seed_refuses(seed):
    with pytest.raises(TypeError):
        cz.set_seed(seed)


def test_set_seed_signature():
    assert "set_seed(seed: typing.SupportsInt" in cz.set_seed.__doc__ or "set_seed(seed: int" in cz.set_seed.__doc__
    assert ":param seed: The seed value" in cz.set_seed.__doc__


def test_ctrl_c_still_interrupts_plain_python_after_import():
    script = textwrap.dedent("""
        import os, signal, time
        import corvalith
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "interrupted", out.stderr


def _bound_classes():
    module_classes = [c for c in vars(cz).values() if isinstance(c, type) and not issubclass(c, BaseException)]
    vector = cz.StateVector(cz.FockState([1, 0]))
    helpers = [type(iter(cz.BSSamples())), type(iter(vector)), type(iter(cz.FSArray(2, 1))),
               type(iter(cz.Annotation("a:1")))]
    return module_classes + helpers


@pytest.mark.parametrize("cls", _bound_classes(), ids=lambda c: c.__name__)
def test_objects_exist_only_through_constructors(cls):
    # An object from __new__ alone would have no C++ value behind it; Python subclasses are refused alike.
    try:
        derived = type("Derived", (cls,), {})
    except TypeError:  # a class that cannot be subclassed
        derived = cls
    for c in {cls, derived}:
        with pytest.raises(TypeError, match="is not safe"):
            c.__new__(c)


@pytest.mark.parametrize("before", [
    pytest.param("", id="after-import"),
    pytest.param("corvalith.sub_permanents_cx([[1], [2]])", id="after-armed-call"),
])
def test_ctrl_c_interrupts_a_blocking_read(before):
    # The handler put back after an armed call must not restart a read that a Ctrl-C interrupts.
    script = textwrap.dedent(f"""
        import os, signal, threading
        import corvalith
        {before}
        r, w = os.pipe()
        unblocked = threading.Event()

        def unblock():  # only needed when the Ctrl-C left the read blocked
            unblocked.set()
            os.write(w, b"x")

        main = threading.main_thread().ident
        threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGINT)).start()
        fallback = threading.Timer(20, unblock)
        fallback.daemon = True
        fallback.start()
        try:
            os.read(r, 1)
            print("read returned")
        except KeyboardInterrupt:
            print("still blocked after Ctrl-C" if unblocked.is_set() else "interrupted")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "interrupted", out.stderr


THREAD_START_CHILD = """
    import sys
    import numpy as np
    import numpy.random
    import corvalith as cz
    from circuit_writer import mesh

    cz.logging.initialize()
    cz.logging.enable_console()
    u = np.linalg.qr(np.random.default_rng(5).normal(size=(10, 10)) + 0j)[0]  # OpenBLAS before the limit
    target = np.linalg.qr(u[:3, :3])[0]
    room = {"few": 64 << 20, "none": 6 << 20}.get(sys.argv[1])  # a few thread stacks, or not even one
    if room:
        cap_address_space(room)
    cz.Config.compute_max_thread_count = 256
    print("permanent", repr(cz.permanent_fl(np.ones((20, 20)), "ryser")), flush=True)
    backend = cz.Clifford2017()
    backend.set_unitary(u)
    backend.set_input_state(cz.FockState([1] * 6 + [0] * 4))
    samples = backend.samples(3000)
    print("clifford", len(samples), all(s.n == 6 and s.m == 10 for s in samples), flush=True)
    sim = cz.SamplingSimulator(backend)
    calls = []
    sim.progress_callback = lambda progress, message: calls.append(progress) or False  # the caller polls
    sim.callback_interval = 0.001
    samples = sim.samples(cz.Source(0.9), cz.FockState([1] * 6 + [0] * 4), 3000, None)
    print("sampling", len(samples), all(s.n <= 6 and s.m == 10 for s in samples), calls[-1], flush=True)
    opt = cz.CircuitOptimizer(target, mesh(3), random_seed=1)
    opt.set_threshold(1e-10)
    opt.set_max_eval_per_trial(2000)  # L-BFGS then keeps 2000 steps, whose storage (320 kB) fits in the room
    opt.optimize(12)
    print("optimizer", 1 - opt.fidelity < 1e-10, flush=True)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize("room", ["few", "none"])
def test_threads_that_cannot_start_leave_the_work_to_those_that_did(room):
    def run(mode):
        return run_with_address_room(THREAD_START_CHILD, mode, timeout=300)

    limited, free = run(room), run("free")
    assert limited.returncode == 0 and free.returncode == 0, limited.stderr + free.stderr
    lines = limited.stdout.splitlines()
    warnings = [line for line in lines if line.startswith("[warning]")]
    assert len(warnings) == 1, limited.stdout  # said once, although every call asks for its 255 or 256 threads again
    # The permanent comes first: 256 ranges, of which the calling thread runs one.
    started = re.fullmatch(r"\[warning\] Thread pool: could not start worker thread (\d+) of 255 \(.+\); running on "
                           r"(\d+) worker threads and the calling thread", warnings[0])
    assert started and int(started[1]) == int(started[2]) + 1 < 255, warnings[0]
    if room == "none":
        assert started[2] == "0"
    results = [line for line in lines if not line.startswith("[")]
    assert results == free.stdout.splitlines()  # the same permanent, to the last bit, as on all 256 threads
    assert float(results[0].split()[1]) == pytest.approx(math.factorial(20), rel=1e-12)
    assert results[1:] == ["clifford 3000 True", "sampling 3000 True 1.0", "optimizer True"]


# The threads a fresh process gains in one call with 64 threads configured (the pool's workers), and the call's result.
WORKERS_CHILD = """
    import math
    import os
    import sys
    import numpy as np
    import corvalith as cz
    from circuit_writer import mesh
    from haar import haar_unitary

    call = sys.argv[1]
    cz.Config.compute_max_thread_count = 64
    optimizer = cz.CircuitOptimizer(haar_unitary(3, 1), mesh(3), random_seed=1)  # OpenBLAS starts here
    optimizer.set_threshold(1e-10)
    backend = cz.Clifford2017()
    backend.set_unitary(haar_unitary(6, 2))
    state = cz.FockState([1, 1, 1, 0, 0, 0])
    backend.set_input_state(state)
    before = len(os.listdir("/proc/self/task"))
    if call.startswith("optimizer"):
        optimizer.optimize(int(call.split("-")[1]))
        result = 1 - optimizer.fidelity < 1e-10
    elif call == "permanent":
        result = math.isclose(cz.permanent_fl(np.ones((20, 20)), "ryser"), math.factorial(20), rel_tol=1e-12)
    elif call == "clifford":
        result = all(s.n == 3 and s.m == 6 for s in backend.samples(500))
    else:  # watched: the calling thread polls while the workers run every task
        sim = cz.SamplingSimulator(backend)
        sim.progress_callback = lambda progress, message: False
        result = all(s.n == 3 and s.m == 6 for s in sim.samples(cz.Source(), state, 500, None))
    print(len(os.listdir("/proc/self/task")) - before, result)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc/self/task")
@pytest.mark.parametrize(("call", "workers"), [
    pytest.param("optimizer-1", 0, id="optimizer-1-trial"),  # the one trial runs on the calling thread
    pytest.param("optimizer-2", 1, id="optimizer-2-trials"),
    pytest.param("optimizer-12", 11, id="optimizer-12-trials"),
    pytest.param("permanent", 63, id="ryser-64-ranges"),  # the first range on the calling thread
    pytest.param("clifford", 63, id="clifford-64-runners"),
    pytest.param("sampling", 64, id="watched-sampling-64-runners"),
])
def test_a_call_starts_a_worker_for_each_task_it_queues_up_to_the_thread_count(call, workers):
    out = run_with_address_room(WORKERS_CHILD, call)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(workers), "True"]


# Every worker path, with 256 threads asked, under an address space that a few MiB above what the imports took
# cannot hold the run: the run ends in its result or a MemoryError, never in glibc ending the process because a
# thread's first throw found no memory for the C++ runtime's thread-local block.
OUT_OF_MEMORY_CHILD = """
    import sys
    import numpy as np
    import corvalith as cz
    from circuit_writer import mesh
    from haar import haar_unitary

    u = haar_unitary(8, 3)
    target = np.linalg.qr(u[:6, :6])[0]  # OpenBLAS before the limit
    cap_address_space(int(sys.argv[2]) << 20)
    cz.Config.compute_max_thread_count = 256
    state = cz.FockState([1, 1, 1, 1, 0, 0, 0, 0])
    source = cz.Source(emission_probability=0.9, indistinguishability=0.8)
    backend = cz.Clifford2017()
    backend.set_unitary(u)
    sim = cz.SamplingSimulator(backend)
    try:
        path = sys.argv[1]
        if path == "source":
            result = len(sim.samples(source, state, 50000, None))
        elif path == "distribution":
            result = len(sim.samples(source.generate_distribution(state), 20000, None))
        elif path == "heralds-detectors":
            sim.heralds = {7: 0}
            sim.set_detectors([b""] * 8)
            sim.postselect = cz.PostSelect("[0] < 2")
            result = len(sim.samples(source, state, 50000, None))
        elif path == "clifford":
            backend.set_input_state(state)
            result = len(backend.samples(300000))
        elif path == "permanent":
            result = cz.permanent_cx(np.ones((22, 22), dtype=complex))
        else:
            optimizer = cz.CircuitOptimizer(target, mesh(6), random_seed=11)
            optimizer.optimize(40)
            result = optimizer.fidelity
        print("result", result)
    except MemoryError:
        print("MemoryError")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize("path", ["source", "distribution", "heralds-detectors", "clifford", "permanent", "optimizer"])
def test_memory_running_out_on_a_worker_raises_memory_error(path):
    # The abort came in about half the runs near the threshold: several rooms around it, two runs each, together.
    rooms = [40, 60, 80, 100, 130, 160, 200] * 2
    children = [start_with_address_room(OUT_OF_MEMORY_CHILD, path, room) for room in rooms]
    for room, child in zip(rooms, children):
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0 and out.split()[0] in ("result", "MemoryError"), f"{room} MiB: {err}"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize("thread", ["importing", "new"])
def test_a_threads_first_throw_once_memory_ran_out_is_a_memory_error(thread):
    # The first C++ exception on a thread needs the C++ runtime's thread-local block, which glibc allocates lazily
    # and ends the process when it cannot: every thread takes it before the module's code can throw on it.
    for _ in range(2):
        out = run_with_address_room("""
            import sys, threading
            import numpy as np
            import corvalith as cz
            state = cz.FockState([1] * 20)
            cap_address_space(100 << 20)
            held = np.ones((85 << 20) // 8)
            def call():
                try:
                    print(len(state.partition([10, 10])))
                except MemoryError:
                    print("MemoryError")
            if sys.argv[1] == "new":
                worker = threading.Thread(target=call)
                worker.start()
                worker.join()
            else:
                call()
        """, thread)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() in ("MemoryError", "92378")


# Results that become many Python objects, under NumPy holding 400 MiB and rooms from a few MiB up: each room in
# turn, the smallest first, in one child (a failed attempt leaves freed memory mapped, so the later rooms meet
# what earlier ones left behind). Each call ends in its result or a MemoryError: never pybind11's cast errors
# (TypeError "Unable to convert function return value", RuntimeError "Could not allocate list object!") nor a
# crash in its instance creation, which does not check the allocation it makes.
LARGE_RESULT_CHILD = """
    import math
    import sys
    import numpy as np
    import corvalith as cz
    from haar import haar_unitary

    u = haar_unitary(16, np.random.default_rng(5))
    path = sys.argv[1]
    if path == "partition":
        state = cz.FockState([4] * 5)
        call = lambda: state.partition([5, 5, 5, 5])
        summary = lambda splits: (len(splits), sorted({tuple(g.n for g in split) for split in splits}))
    elif path == "sampling":
        sampler = cz.SLAPSampler()
        sampler.set_unitary(u)
        state = cz.FockState([1] * 10 + [0] * 6)
        call = lambda: sampler.sampling(state, 200000)
        summary = lambda counts: (len(counts), sum(counts), min(counts) >= 0)
    else:
        cls, method = path.split(".")
        backend = getattr(cz, cls)()
        backend.set_unitary(u)
        backend.set_input_state(cz.FockState([1] * 8 + [0] * 8))
        call = getattr(backend, method)
        if method == "get_states":
            summary = lambda states: (len(states), type(states).__name__, str(states[0]), str(states[-1]))
        elif method == "distribution":
            summary = lambda function: (len(function), round(math.fsum(function.values()), 9))
        else:
            summary = lambda values: (len(values), round(math.fsum(abs(v) ** 2 if method == "all_amplitudes" else v
                                                                  for v in values), 9))
    held = np.ones((400 << 20) // 8)
    for room in map(int, sys.argv[2:]):
        cap_address_space(room << 20)
        try:
            result = call()
            lift_address_cap()
            print(room, "result", summary(result), flush=True)
            del result
        except MemoryError:
            print(room, "MemoryError", flush=True)
        except Exception as error:
            print(room, "other", type(error).__name__, str(error).splitlines()[0], flush=True)
        lift_address_cap()
"""


def _fixed_sum_matrices(rows, row_sum, columns):
    """The number of matrices of `rows` rows of non-negative integers, each row summing to `row_sum`, whose columns
    sum to `columns`: the splits of a state whose modes hold `columns` photons into groups of `row_sum`."""
    ways = {tuple(columns): 1}
    for _ in range(rows):
        after = {}
        for left, count in ways.items():
            for take in itertools.product(*(range(min(c, row_sum) + 1) for c in left)):
                if sum(take) == row_sum:
                    rest = tuple(c - t for c, t in zip(left, take))
                    after[rest] = after.get(rest, 0) + count
        ways = after
    return sum(ways.values())


_OUTPUTS_8_IN_16 = math.comb(8 + 16 - 1, 8)
LARGE_RESULTS = [
    pytest.param("partition", (_fixed_sum_matrices(4, 5, [4] * 5), [(5, 5, 5, 5)]), id="partition"),
    pytest.param("sampling", (math.comb(10 + 16 - 1, 10), 200000, True), id="SLAPSampler.sampling"),
    pytest.param("SLOS.all_probabilities", (_OUTPUTS_8_IN_16, 1.0), id="SLOS.all_probabilities"),
    pytest.param("SLOS.all_amplitudes", (_OUTPUTS_8_IN_16, 1.0), id="SLOS.all_amplitudes"),
    pytest.param("SLAP.all_probabilities", (_OUTPUTS_8_IN_16, 1.0), id="SLAP.all_probabilities"),
    pytest.param("SLOS.distribution", (_OUTPUTS_8_IN_16, 1.0), id="SLOS.distribution"),
    pytest.param("SLOS_V2.get_states", (_OUTPUTS_8_IN_16, "BSSamples", "|8" + ",0" * 15 + ">", "|" + "0," * 15 + "8>"),
                 id="SLOS_V2.get_states"),
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize(("path", "expected"), LARGE_RESULTS)
def test_large_results_under_little_memory_are_results_or_memory_errors(path, expected):
    rooms = [6, 10, 15, 20, 22, 24, 26, 28, 30, 32, 35, 40, 50, 60, 100, 150, 300, 500]
    # The faults came in some runs only, near the rooms where the conversion runs out: close rooms, two children.
    children = [start_with_address_room(LARGE_RESULT_CHILD, path, *rooms) for _ in range(2)]
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, f"exit {child.returncode}: {out}{err}"
        outcomes = [line.split(" ", 2)[1:] for line in out.splitlines()]
        assert len(outcomes) == len(rooms), out
        assert all(kind in ("result", "MemoryError") for kind, *_ in outcomes), out
        results = [rest[0] for kind, *rest in outcomes if kind == "result"]
        assert results and all(result == repr(expected) for result in results), out


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
def test_results_the_headroom_cannot_hold_are_refused_before_they_are_built():
    # The C++ results are made before the cap (a back-end keeps its amplitudes, a count its entries); 20 MiB of
    # room leave 10 MiB of headroom once the allocator's slack is kept aside, so each conversion is refused whole,
    # while small results still fit.
    out = run_with_address_room("""
        import numpy as np
        import corvalith as cz
        from haar import haar_unitary

        u = haar_unitary(16, np.random.default_rng(5))
        calls = {}
        for name in ["SLOS", "SLAP"]:
            backend = getattr(cz, name)()
            backend.set_unitary(u)
            backend.set_input_state(cz.FockState([1] * 8 + [0] * 8))
            backend.all_amplitudes()
            calls[name + ".all_amplitudes"] = backend.all_amplitudes
        counts = cz.BSCount({cz.FockState([i % 10, i // 10 % 10, i // 100 % 10, i // 1000]): 1 for i in range(10**5)})
        calls["BSCount.keys"] = lambda: list(counts.keys())
        calls["BSCount.items"] = lambda: list(counts.items())
        small = cz.SLOS()
        small.set_unitary(np.eye(2))
        small.set_input_state(cz.FockState([1, 1]))
        calls["small.all_probabilities"] = small.all_probabilities
        calls["small.partition"] = lambda: cz.FockState([1, 1, 1, 1]).partition([2, 2])
        cap_address_space(20 << 20)
        for name, call in calls.items():
            try:
                print(name, "result", len(call()))
            except MemoryError as error:
                print(name, "MemoryError", error)
    """)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == ["SLOS.all_amplitudes", "SLAP.all_amplitudes", "BSCount.keys",
                                                         "BSCount.items", "small.all_probabilities", "small.partition"]
    assert lines[4:] == ["small.all_probabilities result 3", "small.partition result 6"]
    for line, count in zip(lines[:4], [math.comb(23, 8)] * 2 + [10**5] * 2):
        assert re.fullmatch(rf"\S+ MemoryError a result of {count} values of \d+ bytes each, which memory cannot hold",
                            line), line


OBJECTS_UNTIL_MEMORY_RUNS_OUT = """
    import sys
    import numpy as np
    import corvalith as cz

    backend = cz.SLOS()
    backend.set_unitary(np.eye(2))
    backend.set_input_state(cz.FockState([1, 1]))
    annotation = cz.Annotation("a:1,b:2")
    decomposer = cz.RectangularDecomposer(1e-6)
    decomposer.decompose(np.eye(3, dtype=complex))
    make = {"constructor": lambda: cz.FockState([1, 0]), "cast": backend.distribution,
            "tuples": lambda: list(annotation),
            "bytes": lambda: decomposer.get_interferometer(False)}[sys.argv[1]]
    make_until_memory_runs_out(make, map(int, sys.argv[2:]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize("kind", ["constructor", "cast", "tuples", "bytes"])
def test_objects_made_until_memory_runs_out_end_in_a_memory_error(kind):
    # pybind11 sets an object's value before it enters the object in its registry and makes its holder: either
    # failing once left a value that the object's deallocation freed a second time, or an exception crossing
    # CPython's frames. A tuple or bytes object that pybind11 cannot make is a RuntimeError of its own, with the
    # MemoryError behind it.
    rooms = list(range(16, 81, 3))
    out = run_with_address_room(OBJECTS_UNTIL_MEMORY_RUNS_OUT, kind, *rooms, timeout=300)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stdout}{out.stderr}"
    assert out.stdout.splitlines() == [f"{room} MemoryError True" for room in rooms]
