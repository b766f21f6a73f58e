"""Snippets of Python run in a child process: under a capped address space (RLIMIT_AS), to see a call refuse what
memory cannot hold instead of growing into it, stopped by a Ctrl-C, or under a heap that refuses allocations on
request."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

# The soft limit goes down to the asked size, never above the hard limit, which stays as it is: a process may not
# raise its own hard limit, and a test run may already start under a lower one.
_LIMIT = """\
import resource
_soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
_limit = {limit} if _hard == resource.RLIM_INFINITY else min({limit}, _hard)
resource.setrlimit(resource.RLIMIT_AS, (_limit, _hard))
"""


def run_under_address_limit(code, limit, timeout=120):
    """Runs `code` (dedented) with the address space capped at `limit` bytes, or at the hard limit when that is
    lower; returns the finished subprocess.CompletedProcess with its text output."""
    script = _LIMIT.format(limit=int(limit)) + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)


# cap_address_space(room): the soft limit goes to the address space the child holds now plus `room` bytes, never
# above the hard limit; lift_address_cap(): back up to the hard limit; make_until_memory_runs_out(make, rooms): for
# each room in turn, keeps what make() returns until it raises, and prints "room outcome made": the outcome
# "MemoryError" or the other error's type and text, made whether anything was made first.
_ROOM = """\
import resource
def _held():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")) << 10
def cap_address_space(room):
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    limit = _held() + room
    resource.setrlimit(resource.RLIMIT_AS, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
def lift_address_cap():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
def make_until_memory_runs_out(make, rooms):
    for room in rooms:
        kept, made, outcome = [], False, "nothing"
        cap_address_space(room << 20)
        try:
            while True:
                kept.append(make())
        except MemoryError:
            outcome = "MemoryError"
        except Exception as error:
            outcome = f"{type(error).__name__}: {error}"
        # Small objects can take the last of memory: what was made goes before anything else runs, through names
        # that exist already.
        made, kept = bool(kept), None
        lift_address_cap()
        print(room, outcome, made, flush=True)
"""


def start_with_address_room(code, *args):
    """Starts `code` (dedented) with `args` as its sys.argv[1:], in the examples folder (whose modules it may
    import); the code calls cap_address_space(room) once it holds what should not count, so that the room left
    does not depend on how much the imports took on this machine. Returns the subprocess.Popen, with text pipes."""
    return subprocess.Popen([sys.executable, "-c", _ROOM + textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=pathlib.Path(__file__).parents[2] / "examples")


def run_with_address_room(code, *args, timeout=120):
    """Runs `code` as start_with_address_room starts it and returns the finished subprocess.CompletedProcess with
    its text output."""
    child = start_with_address_room(code, *args)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def memory_error_under_limit(code, limit):
    """The text of the MemoryError that `code` raises under an address space capped as run_under_address_limit
    caps it, "" when it raises none; any other failure of the child fails the caller's test."""
    body = textwrap.indent(textwrap.dedent(code), "    ")
    out = run_under_address_limit(f"try:\n{body}\nexcept MemoryError as error:\n    print(error, end='')\n", limit)
    assert out.returncode == 0, out.stderr
    return out.stdout


def interrupt_after_start(code, delay=0.5):
    """Runs `code` (dedented), which prints "start" when it begins its long call; sends it SIGINT `delay` seconds
    later and returns the finished subprocess.CompletedProcess with its text output. A child that ignores the
    signal fails the caller's test by its timeout."""
    args = [sys.executable, "-c", textwrap.dedent(code)]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "start"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        return subprocess.CompletedProcess(args, child.returncode, out, err)
    finally:
        child.kill()


def failing_heap_path():
    """The failing heap (tests/cpp/failing_heap.h) that the development build installs beside the test module."""
    import corvalith_binding_probe
    return pathlib.Path(corvalith_binding_probe.__file__).with_name("libcorvalith_failing_heap.so")


# sweep(make, digest, watched, refusing): calls make() with its allocation 0, 1, 2... refused in turn, until a call
# meets no refusal: by the heap (refusing_heap: malloc and what calls it, the C++ runtime's operator new among them) or
# by Python's own allocators (refusing_python_allocator: Python's objects, and the value records of the module's). Each call must end in a MemoryError, or in a result whose digest is that of a result made with memory to
# spare; once the outcome is dropped, the reference counts of the objects that setup made, of the result's class and
# of every class of the module must be back where they were, and so must pybind11's records of kept objects. Prints
# one line per step that breaks this, then "outcomes" and the sorted outcomes. The Python allocators fail through
# corvalith_binding_probe, which the heap needs too.
_SWEEP = """\
import gc
import sys
import corvalith as cz
import corvalith_binding_probe as probe
def _counts(watched):
    return [sys.getrefcount(o) for o in watched] + [probe.patient_records()]
def refusing_heap(grants, make):
    return probe.call_with_heap_refusing(grants, 0, make)
refusing_python_allocator = probe.call_with_python_allocator_refusing
def sweep(make, digest, watched, refusing):
    expected = digest(make())
    gc.collect()
    before = _counts(watched)
    outcomes = set()
    for grants in range(100_000):
        result, error, refusals = refusing(grants, make)
        if error is not None:
            outcome = "MemoryError" if type(error) is MemoryError else f"{type(error).__name__}: {error}"
        else:
            outcome = "made" if digest(result) == expected else f"made otherwise: {digest(result)!r}"
        outcomes.add(outcome)
        result = error = None
        gc.collect()
        after = _counts(watched)
        if after != before:
            print(f"allocation {grants} refused, {outcome}: counts {before} became {after}", flush=True)
            before = after
        if refusals == 0:
            break
    print("outcomes", *sorted(outcomes), sep=" | ", flush=True)
"""


def run_with_failing_heap(code, *args, timeout=300):
    """Runs `code` (dedented), with sweep() defined as above and `args` as its sys.argv[1:], in a child process that
    preloads the failing heap; returns the finished subprocess.CompletedProcess with its text output. Python's small
    objects keep coming from its own allocator's arenas, which the heap does not serve: where CPython 3.11 and
    pybind11's dispatcher use such an object unchecked (a dict's item iterator, a keyword's name), its allocation
    failing would crash the child outside the module's code."""
    env = dict(os.environ, LD_PRELOAD=str(failing_heap_path()))
    env.pop("PYTHONMALLOC", None)
    return subprocess.run([sys.executable, "-c", _SWEEP + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env,
                          cwd=pathlib.Path(__file__).parents[2] / "examples")
