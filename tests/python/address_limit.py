"""Running a snippet of Python in a child process whose address space is capped (RLIMIT_AS), to see a call refuse
what memory cannot hold instead of growing into it."""
import subprocess
import sys
import textwrap

# The soft limit goes down to the asked size, never above the hard limit, which stays as it is: a process may not
# raise its own hard limit, and a test run may already start under a lower one.
_PREAMBLE = """\
import resource
_soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
_limit = {limit} if _hard == resource.RLIM_INFINITY else min({limit}, _hard)
resource.setrlimit(resource.RLIMIT_AS, (_limit, _hard))
"""


def run_under_address_limit(code, limit, timeout=120):
    """Runs `code` (dedented) with the address space capped at `limit` bytes, or at the hard limit when that is
    lower; returns the finished subprocess.CompletedProcess with its text output."""
    script = _PREAMBLE.format(limit=int(limit)) + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
