"""Snippets of Python run in a child process: under a capped address space (RLIMIT_AS), to see a call refuse what
memory cannot hold instead of growing into it, or stopped by a Ctrl-C."""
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
