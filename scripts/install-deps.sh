#!/usr/bin/env bash
# Installs what building, testing and packaging velmor needs on Debian, when it is missing:
# every program of scripts/programs.txt (the list that the test called_programs checks the
# scripts against), and the 32-bit Wine the Windows tests run under.
# With --native, only what the Linux build of the library and its programs needs.
# Further PROGRAM=PACKAGE arguments add programs a caller needs besides (-=PACKAGE: a package
# without a program).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native_only=false
if [ "${1:-}" = --native ]; then native_only=true; shift; fi

missing=()
add_missing() { case " ${missing[*]-} " in *" $1 "*) ;; *) missing+=("$1") ;; esac; }
need_command() { command -v "$1" >/dev/null 2>&1 || add_missing "$2"; }
need_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed" || add_missing "$1"; }

while read -r program package leg _; do
  case "$program" in "" | "#"*) continue ;; esac
  $native_only && [ "$leg" != native ] && continue
  if [ "$program" = - ]; then need_package "$package"; else need_command "$program" "$package"; fi
done <"$root/scripts/programs.txt"
if ! $native_only; then
  if ! dpkg --print-foreign-architectures | grep -qx i386 || ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "ok installed"; then
    add_missing wine
    add_missing wine32:i386
  fi
fi
for tool in "$@"; do
  if [ "${tool%%=*}" = - ]; then need_package "${tool#*=}"; else need_command "${tool%%=*}" "${tool#*=}"; fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps: needs root for: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
case " ${missing[*]} " in *i386*) $sudo dpkg --add-architecture i386 ;; esac
$sudo apt-get update -q
$sudo apt-get install -y -q "${missing[@]}"
