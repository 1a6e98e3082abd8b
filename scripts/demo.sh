#!/usr/bin/env bash
# Builds velmor on Linux and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --native
# The build speaks only when something goes wrong (its log, then); otherwise the demo has the
# terminal to itself.
dir="$root/build/demo"
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; echo "demo: configuring the build failed" >&2; exit 1; }
cmake --build "$dir" --target velmor_cli >"$dir/build.log" 2>&1 ||
  { cat "$dir/build.log"; echo "demo: the build failed" >&2; exit 1; }
exec "$root/build/demo/bin/velmor" demo
