#!/usr/bin/env bash
# Runs every fuzz target (fuzz/), or those FUZZ_TARGETS names, for SECONDS each (default 60),
# at most FUZZ_JOBS (default 6) at once, built with clang, libFuzzer, AddressSanitizer (leaks
# too) and UndefinedBehaviorSanitizer in build/fuzz.
#
# Each target starts from its seed corpus (fuzz/corpus/NAME) and the regression inputs
# (fuzz/regressions/NAME), and keeps what it learns in build/fuzz/corpus/NAME, so the next run
# goes on from there (FUZZ_FRESH=1: from the tree's inputs alone). What it finds (a broken
# promise, a crash, a leak, a hang of a minute) is kept in build/fuzz/findings/NAME; once
# fixed, the input goes to fuzz/regressions/NAME, where the suite replays it. Each target runs in a network namespace of its own with only loopback
# up, so no look-up of a fuzzed name leaves the machine. Fails when anything was found.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${FUZZ_JOBS:-6}
build="$root/build/fuzz"
targets=(stream_service_fuzz single_read_fuzz datagram_service_fuzz client_fuzz
         hosts_options_fuzz command_line_fuzz)
if [ -n "${FUZZ_TARGETS:-}" ]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi

"$root/scripts/install-deps.sh" --native clang++=clang -=libclang-rt-14-dev || exit 1
mkdir -p "$build"
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DVELMOR_FUZZ=ON -DVELMOR_SANITIZE=address,undefined,fuzzer-no-link \
     -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"; exit 1
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}" || exit 1

# A namespace with loopback alone, where the system lets an unprivileged user make one.
isolate=()
if unshare -rn true 2>/dev/null; then isolate=(unshare -rn); fi

run_target() {
  local name=$1
  local corpus="$build/corpus/$name" findings="$build/findings/$name"
  # FUZZ_FRESH=1 (the suite's brief run): from the tree's inputs alone, so that the run takes
  # its seconds and no more, however large the kept corpus has grown.
  if [ "${FUZZ_FRESH:-0}" = 1 ]; then corpus="$build/fresh/$name"; rm -rf "$corpus"; fi
  mkdir -p "$corpus" "$findings" "$build/logs"
  local inputs=("$corpus" "$root/fuzz/corpus/$name")
  [ -d "$root/fuzz/regressions/$name" ] && inputs+=("$root/fuzz/regressions/$name")
  local how=(-max_total_time="$seconds")
  # Fuzzed host names must not reach a name server: outside a namespace of its own that
  # target only replays what it has.
  if [ ${#isolate[@]} -eq 0 ] && [ "$name" = hosts_options_fuzz ]; then
    echo "fuzz: no network namespace here: $name replays its inputs only" >&2
    how=(-runs=0)
  fi
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "${isolate[@]}" sh -c 'ip link set lo up 2>/dev/null; exec "$@"' fuzz \
    "$build/bin/$name" "${how[@]}" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" \
    >"$build/logs/$name.log" 2>&1
}

running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

found=0
printf '%-24s %10s %8s %8s %9s\n' target execs exec/s cov findings
for name in "${targets[@]}"; do
  log="$build/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  kept=$(find "$build/findings/$name" -type f | wc -l)
  printf '%-24s %10s %8s %8s %9s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$kept"
  if [ "$kept" -ne 0 ] || [ -z "$execs" ]; then
    found=1
    grep -m 3 -E 'promise broken|ERROR|SUMMARY' "$log" | sed "s/^/  $name: /"
  fi
done
[ "$found" -eq 0 ] || { echo "fuzz: findings in $build/findings (logs in $build/logs)"; exit 1; }
