#!/usr/bin/env bash
# The side-by-side benchmark suite, in one command:
#
#   bench/run.sh [--rounds N] [--seconds S] [--label NAME] [--note TEXT]
#                [--only pp1,pp8,pp64,udp,udp50k,once4,once32,bulk8,bulk64,pp1000,bulk8l,bulk8ld,idle1000,
#                       pp64x4,held0s,held0o,held0r,held1000s,...,held10000r,transact,release,idle]
#                [--before PATH: a velmor_bench_server built from another commit, run beside]
#
# Builds velmor (Release) with the benchmark programs into build/bench, runs every scenario
# against velmor, libuv, standalone asio, the raw limits (epoll, blocking threads) and the
# floor of velmor's own two-thread shape (floor_server.cpp) in turn, round after round
# (default 5 rounds of 1 s trials, bulk trials bounded at 30 s, about five minutes in all), and
# prints one table. It also writes bench/results/latest.md and the chart
# bench/results/latest.svg (with --label NAME: NAME.md and NAME.svg), and every trial's own
# figures to bench/results/COMMIT[-NAME].tsv, COMMIT being the last commit that changed the
# library or the benchmark's programs, with the machine's description and --note (say there
# whether the machine was shared) in its '#' lines: bench/tables.py makes the README's tables
# from those files. $VELMOR_BENCH_OUT puts all of it elsewhere, for a partial run that must
# not replace the published figures.
#
# Linux only, loopback (127.0.0.1) only; every load is bounded in time and count. The peers
# and the chart are optional; without their packages those parts are skipped. On Debian:
#   apt-get install -y libuv1-dev libasio-dev gnuplot-nox
# A measurement, not a test: nothing here passes or fails on a speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

# The build speaks only when something goes wrong (and says which peers it skips).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF \
  | grep -E '^-- bench:' || true
# Only the suite's own targets: the rest of the tree is not needed here. The peers' targets
# exist only where their packages were found.
peers=$(cmake --build "$build" --target help | grep -oE '^bench_(uv|asio)_server' | sort -u || true)
# shellcheck disable=SC2086 # peers is a word list on purpose
cmake --build "$build" --target velmor_release_latency velmor_bench_server \
  velmor_bench_server_inline velmor_bench_transact \
  bench_loadgen bench_epoll_server bench_threads_server bench_floor_server $peers >/dev/null
exec python3 "$root/bench/driver.py" --bindir "$build/bin" --outdir "${VELMOR_BENCH_OUT:-$root/bench/results}" "$@"
