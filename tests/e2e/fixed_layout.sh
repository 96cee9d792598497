#!/bin/sh
# Runs a command of the Windows suite, and with it every Wine process it
# starts, with the address space laid out the same each time (no address
# randomisation), where the host lets a process ask for that.
#
# Wine starts a process by reserving fixed addresses, among them the page it
# shares with the server at 0x7ffe0000. The kernel puts the heap of Wine's
# preloader at a random place up to 1 GiB past its end; about one start in
# 8,000 it lands on that page (1 launcher in 8,377 under load), and Wine
# gives up before the program runs ("failed to map the shared user data"),
# with status 1 and no output: a launcher seen to end without its marker, a
# test program that never ran. Laid out without randomisation, the heap sits
# right after the preloader every time.
# A host that refuses the request (a seccomp filter on personality) runs the
# command as it is, and says so.
if refused=$(setarch -R true 2>&1); then
  exec setarch -R "$@"
fi
echo "fixed_layout.sh: address randomisation stays on (setarch -R: ${refused:-no reason given}):" \
     "about one Wine start in 8,000 fails" >&2
exec "$@"
