#!/bin/sh
# The launcher's own calls in announce mode (traced way, no filter), with
# standard output a pipe, /dev/null and a regular file, against the table in
# docs/what-reaches-the-child.md, which lists prlimit64 for every traced run
# and lseek/fstat/fcntl only "standard output a file, under a file size
# limit". Then the filter kills that the doc's sentence leaves out.
here=$(cd "$(dirname "$0")" && pwd); B=$here/../build/native
calls() { sed -E 's/^([a-z_0-9]+)\(.*/\1/' "$1" | grep -v '^[-+]' | sort -u | tr '\n' ' '; echo; }
strace -qq -o /tmp/attack_dc1 "$B/launcher" ":$B/testchild out x" | cat >/dev/null; echo "stdout a pipe:      $(calls /tmp/attack_dc1)"
strace -qq -o /tmp/attack_dc2 "$B/launcher" ":$B/testchild out x" >/dev/null;        echo "stdout /dev/null:   $(calls /tmp/attack_dc2)"
f=$(mktemp); strace -qq -o /tmp/attack_dc3 "$B/launcher" ":$B/testchild out x" >"$f"; echo "stdout a file:      $(calls /tmp/attack_dc3)"; rm -f "$f"
for c in lseek prlimit64; do for m in '' ':'; do
  out=$(python3 "$here/seccomp_one.py" $c kill "$B/launcher" "$m$B/testchild out hi" 2>/dev/null); rc=$?; echo "kill on $c, mode '$m', stdout a pipe: status $rc output '$(echo $out)'"
done; done
for c in prctl setitimer clone; do
  out=$(python3 "$here/seccomp_one.py" $c kill "$B/launcher" "$B/testchild out hi" 2>/dev/null); rc=$?; echo "kill on $c, plain: status $rc output '$out' (direct: $(python3 "$here/seccomp_one.py" $c kill "$B/testchild" out hi))"
done
