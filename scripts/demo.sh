#!/usr/bin/env bash
# Builds velmor on Linux and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --native
# The build speaks only when something goes wrong; then the demo has the terminal to itself.
cmake -S "$root" -B "$root/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/demo" --target velmor_cli >/dev/null
exec "$root/build/demo/bin/velmor" demo
