#!/bin/sh
# Runs a Windows program under Wine quietly, in a prefix of its own, never offering to install
# Wine's add-ons and never waiting for a key.
: "${WINEPREFIX:=${VELMOR_WINEPREFIX:-$HOME/.velmor-wine}}"
export WINEPREFIX
# Wine makes the prefix on its first run, but not the folders above it.
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@" </dev/null
