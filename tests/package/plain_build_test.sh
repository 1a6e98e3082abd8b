#!/usr/bin/env bash
# A plain configure, build and install of velmor where GoogleTest is missing: it works with
# the defaults, leaving the tests out and saying how to get them; asking for the tests there
# fails at configure time with a message that names the way out.
#
# plain_build_test.sh SOURCE_DIR CMAKE GENERATOR
set -euo pipefail

fail() { echo "plain_build_test: FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ $# -eq 3 ] || fail "usage: $0 SOURCE_DIR CMAKE GENERATOR"
source_dir=$1 cmake=$2 generator=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-plain.XXXXXX")
trap 'rm -rf "$work"' EXIT
no_gtest="$work/no-googletest"
# CMake wraps its messages: read them as one line.
flat() { tr -s ' \n' '  ' <"$1"; }

step "configure with the defaults, GoogleTest missing"
"$cmake" -S "$source_dir" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DVELMOR_GTEST_SOURCE="$no_gtest" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the plain configure failed"; }
flat "$work/configure.log" | grep -q "the tests are not built" &&
  flat "$work/configure.log" | grep -q "apt-get install googletest" ||
  { cat "$work/configure.log"; fail "the configure does not say that the tests are left out, nor how to get them"; }
[ ! -e "$work/build/CTestTestfile.cmake" ] || fail "tests were configured without GoogleTest"

step "build and install"
"$cmake" --build "$work/build" -j3 >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "the build"; }
"$cmake" --install "$work/build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "the install"; }
for file in include/velmor.h bin/velmor share/man/man1/velmor.1; do
  [ -f "$work/prefix/$file" ] || fail "$file is not installed"
done
ls "$work/prefix"/lib*/libvelmor.so.* >/dev/null 2>&1 || fail "the library is not installed"
"$work/prefix/bin/velmor" --version >/dev/null || fail "the installed command does not run"

step "the tests asked for, GoogleTest missing"
if "$cmake" -S "$source_dir" -B "$work/asked" -G "$generator" -DVELMOR_BUILD_TESTS=ON \
    -DVELMOR_GTEST_SOURCE="$no_gtest" >"$work/asked.log" 2>&1; then
  fail "the configure asked for the tests passed without GoogleTest"
fi
for way_out in "apt-get install googletest" "-DVELMOR_GTEST_SOURCE=DIR" "-DVELMOR_BUILD_TESTS=OFF"; do
  flat "$work/asked.log" | grep -qF -- "$way_out" || { cat "$work/asked.log"; fail "the error does not name $way_out"; }
done
step "a plain build needs no GoogleTest"
