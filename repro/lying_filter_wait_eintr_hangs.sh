#!/bin/sh
# A filter that answers wait4 with EINTR (every time): the launcher retries
# without end at full CPU, in both modes, and never ends; a direct start ends.
# Likewise a filter answering write with EINTR or EAGAIN spins announce mode
# forever at its marker (write/poll loop), the program never run.
# Usage: repro/lying_filter_wait_eintr_hangs.sh [count]
here=$(cd "$(dirname "$0")" && pwd); B=$here/../build/native; n=${1:-3}
for call in wait4:eintr write:eintr write:eagain; do
  c=${call%:*}; how=${call#*:}
  for mode in '' ':'; do
    [ "$c" = write ] && [ "$mode" = '' ] && continue
    hung=0
    for i in $(seq "$n"); do
      timeout 4 python3 "$here/seccomp_one.py" "$c" "$how" "$B/launcher" "${mode}$B/testchild out hi" >/dev/null 2>&1
      [ $? = 124 ] && hung=$((hung+1))
    done
    timeout 4 python3 "$here/seccomp_one.py" "$c" "$how" "$B/testchild" out hi >/dev/null 2>&1; drc=$?
    echo "$c $how mode '${mode}': launcher still running after 4 s in $hung of $n; direct start status $drc"
  done
done
