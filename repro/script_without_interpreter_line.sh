#!/bin/sh
# An executable text file with no #! line: a direct start by a shell (or
# execvp/execlp of glibc) runs it with /bin/sh; the launcher's own search
# (program_search.cpp, execProgram) stops at ENOEXEC and ends with 0.
here=$(cd "$(dirname "$0")" && pwd); B=$here/../build/native
d=$(mktemp -d); printf 'echo ran-as-script\n' >"$d/noshebang"; chmod +x "$d/noshebang"
echo "direct from sh: $(sh -c "$d/noshebang"; echo status $?)"
echo "direct from python os.execvp (glibc?): $(python3 -c "import os,sys; os.execvp(sys.argv[1],[sys.argv[1]])" "$d/noshebang" 2>&1; echo status $?)"
for m in '' ':'; do echo "launcher '$m': $("$B/launcher" "$m$d/noshebang"; echo status $?)"; done
rm -rf "$d"
