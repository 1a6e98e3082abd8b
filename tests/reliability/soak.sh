#!/bin/sh
# Long soak of the stream services: runs the soak test binary with 100000 connect, send,
# reply, close cycles per mode (SERVICE_STREAM echo and SERVICE_STREAM_ONCE reply-then-close),
# checking that no reply is lost and that descriptors, threads and resident memory stay flat.
#
# Usage: tests/reliability/soak.sh [BUILD_DIR] [GTEST_FILTER]
#   BUILD_DIR     a configured and built tree (default: build/linux); a Windows cross build
#                 (bin/reliability_soak_tests.exe) runs under Wine through cmake/wine-run.sh
#   GTEST_FILTER  e.g. '*stream' or '*once' for one mode (default: both)
# Environment:
#   VELMOR_SOAK_CYCLES  cycles per mode (default 100000)
#   VELMOR_WINEPREFIX   the Wine prefix for a Windows build (see cmake/wine-run.sh)
#
# Examples:
#   tests/reliability/soak.sh build/linux
#   VELMOR_SOAK_CYCLES=500000 tests/reliability/soak.sh build/linux-asan '*once'
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/linux}
filter=${2:-*}
VELMOR_SOAK_CYCLES=${VELMOR_SOAK_CYCLES:-100000}
export VELMOR_SOAK_CYCLES

if [ -x "$build/bin/reliability_soak_tests" ]; then
  exec "$build/bin/reliability_soak_tests" --gtest_filter="$filter"
elif [ -f "$build/bin/reliability_soak_tests.exe" ]; then
  exec "$root/cmake/wine-run.sh" "$build/bin/reliability_soak_tests.exe" --gtest_filter="$filter"
else
  echo "soak.sh: no reliability_soak_tests in $build/bin (build the tree first)" >&2
  exit 2
fi
