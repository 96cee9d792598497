#!/bin/sh
# A system call filter that answers clone with a faked success (0, no child):
# the launcher ends with 127, a status outside its contract (1 or 0), in both
# modes, and runs nothing; a direct start of the same program under the same
# filter runs it (it makes no clone). musl's clone() takes the 0 for "I am
# the child" and calls childMain on the caller's stack.
# Usage: repro/lying_filter_clone_fake.sh [count]
here=$(cd "$(dirname "$0")" && pwd); B=$here/../build/native; n=${1:-5}
for mode in '' ':'; do
  bad=0
  for i in $(seq "$n"); do
    out=$(python3 "$here/seccomp_one.py" clone fake "$B/launcher" "${mode}$B/testchild out hi"); rc=$?
    [ "$rc" = 0 ] || [ "$rc" = 1 ] || bad=$((bad+1))
  done
  d=$(python3 "$here/seccomp_one.py" clone fake "$B/testchild" out hi); drc=$?
  echo "mode '${mode}': status outside {0,1} in $bad of $n (last status $rc, output '$out'); direct: status $drc, output '$d'"
done
