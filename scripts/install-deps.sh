#!/usr/bin/env bash
# Installs what building, testing and packaging velmor needs on Debian, when it is missing:
# the native toolchain, GoogleTest's sources, the MinGW-w64 cross compiler, the 32-bit Wine,
# the clients the tests drive the velmor command with, llvm-dlltool for velmor.lib, clang and
# lld for the program built in Microsoft's ABI, and dpkg-dev for the Debian packages.
# With --native, only what the Linux build of the library and its programs needs.
set -euo pipefail
native_only=false
if [ "${1:-}" = --native ]; then native_only=true; shift; fi

missing=()
need_command() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed" || missing+=("$1"); }

need_command cmake cmake
need_command ninja ninja-build
need_command g++ g++
# The command's help texts and manual page are made at build time.
need_command python3 python3
if ! $native_only; then
need_command i686-w64-mingw32-g++ g++-mingw-w64-i686
need_package googletest
# The real clients the command's tests use, and pkg-config for the package test.
need_command curl curl
need_command socat socat
need_command logger bsdutils
need_command pkg-config pkg-config
# ab checks the HTTP answers' length, man the installed page; ip brings up loopback in the
# name-service test's own network namespace.
need_command ab apache2-utils
need_command man man-db
need_command ip iproute2
# nft drops every packet of a namespace's peers in the tests of peers that vanish.
need_command nft nftables
# velmor.lib (Microsoft's import library) and the test program built in Microsoft's ABI.
need_command llvm-dlltool llvm
need_command clang clang
need_command lld-link lld
# The Debian packages: dpkg-shlibdeps reads the library's dependencies.
need_command dpkg-shlibdeps dpkg-dev
if ! dpkg --print-foreign-architectures | grep -qx i386 || ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "ok installed"; then
  missing+=(wine wine32:i386)
fi
fi
for tool in "$@"; do need_command "${tool%%=*}" "${tool#*=}"; done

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
