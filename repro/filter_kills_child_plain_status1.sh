#!/bin/sh
# Plain mode: a filter that kills on getpid kills the launcher's child before
# its exec (the child asks getpid unconditionally, child_side_posix.cpp,
# takeBackWhatTheSpawnReset), yet the launcher ends with 1, "started and
# ended", where nothing was started; a direct start of the program (which
# never calls getpid) prints its line.
here=$(cd "$(dirname "$0")" && pwd); B=$here/../build/native; n=${1:-5}
wrong=0
for i in $(seq "$n"); do
  out=$(python3 "$here/seccomp_one.py" getpid kill "$B/launcher" "$B/testchild out hi"); rc=$?
  [ "$rc" = 1 ] && [ -z "$out" ] && wrong=$((wrong+1))
done
d=$(python3 "$here/seccomp_one.py" getpid kill "$B/testchild" out hi); drc=$?
echo "launcher status 1 with the program never run: $wrong of $n; direct: status $drc, output '$d'"
