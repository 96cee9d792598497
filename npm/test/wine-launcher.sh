#!/bin/sh
# launcher.exe under Wine, for the tests that give this script as launcherPath.
# WINEPREFIX and WINEDEBUG come from the environment, as do the path of
# launcher.exe and a UTF-8 locale, through which Wine reads the arguments.
exec wine "$LAUNCHER_EXE" "$@"
