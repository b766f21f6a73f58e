#!/usr/bin/env bash
# Compiler launcher of the project's own targets: runs the compile (through ccache when CMake found it, which replays
# a cached compile's output) and keeps what the compiler printed beside the object, as <object>.diag, so that
# scripts/check_warnings.py can judge the warnings of every object, also of one that an earlier build compiled.
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
[ -n "$out" ] || exec "$@"

"$@" 2>"$out.diag.tmp"
status=$?
cat "$out.diag.tmp" >&2
if [ -s "$out.diag.tmp" ]; then
  mv -f "$out.diag.tmp" "$out.diag"
else
  rm -f "$out.diag.tmp" "$out.diag"
fi
exit $status
