"""Fails when the compiler warned about the project's own code in a build tree.

The project's own targets compile through scripts/keep_diagnostics.sh, which keeps what the compiler printed for an
object beside it (<object>.diag). This reads that file for every object of the tree's compile_commands.json, so an
object that an earlier build compiled (make demo, which lets warnings pass) is judged like one compiled now.
run: python scripts/check_warnings.py BUILD_DIR...
"""
import json
import pathlib
import re
import sys

# The optimizer's flow-based warnings stay warnings: what they report after inlining depends on the optimization
# level and the compiler's version, and is mostly unreachable paths.
NOT_ERRORS = {"stringop-overflow", "stringop-overread", "maybe-uninitialized"}

WARNING = re.compile(r": warning: (?:.*\[-W(?P<option>[^\]=]+)(?:=[^\]]*)?\])?")


def warnings_of(diagnostics):
    """The warnings that count as errors, one line each."""
    found = []
    for line in diagnostics.splitlines():
        match = WARNING.search(line)
        if match and match["option"] not in NOT_ERRORS:
            found.append(line)
    return found


def check(build_dir):
    """Prints what the compiler said about each object with a warning that counts; returns their number."""
    failed = 0
    for entry in json.loads((build_dir / "compile_commands.json").read_text()):
        diag = pathlib.Path(entry["directory"], entry["output"] + ".diag")
        if diag.is_file():
            text = diag.read_text(errors="replace")
            if warnings_of(text):
                print(f"== {entry['file']}\n{text}", end="" if text.endswith("\n") else "\n")
                failed += 1
    return failed


def main(build_dirs):
    failed = sum(check(pathlib.Path(d)) for d in build_dirs)
    if failed:
        print(f"warnings in the project's own code, which the test build treats as errors: {failed} "
              f"{'file' if failed == 1 else 'files'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
