#!/bin/sh
# Sets up or tears down the Wine prefix that the Windows end-to-end cases run in.
#   wine_prefix.sh up PREFIX    a fresh prefix and a wineserver that stays up
#   wine_prefix.sh down PREFIX  stops that wineserver
set -e
export WINEPREFIX="$2" WINEDEBUG=-all
case "$1" in
  up)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # No Mono or Gecko: the cases need neither, and nothing is fetched.
      WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
      wineserver -w </dev/null >/dev/null 2>&1
    fi
    test -f "$WINEPREFIX/system.reg"
    # A run that was stopped before its "down" (CTest ended by a signal)
    # leaves its server up, with whatever it still held; a second server
    # would be refused. Start from none.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1
    # A persistent server saves its start-up on every case.
    wineserver -p </dev/null >/dev/null 2>&1
    # The prefix's background services start with the first program; start
    # them here, away from the output that a case captures.
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  down)
    wineserver -k || true
    ;;
  *)
    echo "usage: wine_prefix.sh up|down PREFIX" >&2
    exit 2
    ;;
esac
