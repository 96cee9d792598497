#!/bin/sh
# Announce mode, standard output a regular file, a filter that fakes success
# for prlimit64 (getrlimit) without filling the answer: the launcher reads an
# uninitialized rlimit (marker_posix.cpp, markerWouldBeCut: `rlimit size;`),
# takes it for a size limit the marker would pass, and writes no marker; the
# program runs, status 1.
here=$(cd "$(dirname "$0")" && pwd); B=$here/../build/native; n=${1:-5}
f=$(mktemp); lost=0
for i in $(seq "$n"); do
  python3 "$here/seccomp_one.py" prlimit64 fake "$B/launcher" ":$B/testchild out hi" >"$f"; rc=$?
  head -c 8 "$f" | grep -q '### PID=' || lost=$((lost+1))
done
echo "no marker, program ran (status $rc, file '$(cat "$f" | tr '\n' ' ')'): $lost of $n"; rm -f "$f"
