#!/bin/sh
# Runs a Windows program under Wine quietly, in a prefix of its own, never offering to install
# Wine's add-ons and never waiting for a key.
: "${WINEPREFIX:=${VELMOR_WINEPREFIX:-$HOME/.velmor-wine}}"
export WINEPREFIX
# Wine makes the prefix on its first run, but not the folders above it.
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The program that finds no Wine session running starts one: the wine server and the session's
# own processes (services, devices, desktop), which inherit that program's output and live
# until the last Wine program of the prefix has ended. Under ctest, which reads a test's output
# to its end, the test that started them then seemed not to exit after it had passed, until its
# time-out, while the other tests kept the session alive. So a session is started here with no
# output of ours, and the program joins it: a server that is running already refuses a second
# start (status 2), and a server started here waits 3 s for its first program.
if wineserver -p3 </dev/null >/dev/null 2>&1; then
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1
fi
exec wine "$@" </dev/null
