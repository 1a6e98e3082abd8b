#!/usr/bin/env bash
# The storm, run seed after seed: scripts/storm.sh [--sanitize address|thread] [--windows]
# [--faults PER_MILLION] [--avoid PATTERN] SECONDS [SEED...]
#
# With seeds given, each runs for SECONDS. Without, fresh seeds run one after another, each for
# 10 to 20 s, until SECONDS in all are used. Every variant builds in a folder of its own
# (build/storm-linux, -address, -thread, -windows). Ends with "N passed, M failed" and the
# seeds that failed; a failing seed replays with the same command and that seed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sanitize=""
windows=0
faults=1000
avoid=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=${2:-}; shift 2 ;;
    --windows) windows=1; shift ;;
    --faults) faults=${2:-}; shift 2 ;;
    --avoid) avoid=(--avoid "${2:-}"); shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    --*) echo "storm.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -le 0 ]; then
  echo "usage: scripts/storm.sh [--sanitize address|thread] [--windows] [--faults N] SECONDS [SEED...]" >&2
  exit 2
fi
seconds=$1; shift
seeds=("$@")
for seed in "${seeds[@]}"; do
  [[ $seed =~ ^[0-9]+$ ]] || { echo "storm.sh: a seed is a number: $seed" >&2; exit 2; }
done
case "$sanitize" in
  "" | address | thread) ;;
  *) echo "storm.sh: --sanitize takes address or thread" >&2; exit 2 ;;
esac
if [ "$windows" = 1 ] && [ -n "$sanitize" ]; then
  echo "storm.sh: the Windows build has no sanitizer" >&2; exit 2
fi

args=(-G Ninja -DVELMOR_BUILD_BENCH=OFF)
run_env=()
if [ "$windows" = 1 ]; then
  variant=windows
  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake")
  export VELMOR_WINEPREFIX="${VELMOR_WINEPREFIX:-$root/build/windows/wineprefix}"
elif [ "$sanitize" = address ]; then
  variant=address
  args+=(-DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=address,undefined)
  run_env=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1)
elif [ "$sanitize" = thread ]; then
  variant=thread
  args+=(-DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=thread)
  run_env=(TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/tests/tsan.supp")
else
  variant=linux
  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
dir="$root/build/storm-$variant"
mkdir -p "$dir"
echo "=== storm ($variant): build in $dir"
if ! cmake -S "$root" -B "$dir" "${args[@]}" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"; exit 1
fi
if ! cmake --build "$dir" --target velmor_storm -j"$(nproc)" >"$dir/build.log" 2>&1; then
  tail -n 40 "$dir/build.log"; exit 1
fi
program="$dir/bin/velmor_storm"
runner=()
if [ "$windows" = 1 ]; then
  program="$dir/bin/velmor_storm.exe"
  runner=("$root/cmake/wine-run.sh")
fi

passed=0
failed=0
failing=()
logs="$dir/runs"
mkdir -p "$logs"

# run_seed SEED SECONDS: one run, its output kept in build/storm-*/runs/SEED.log.
run_seed() {
  local seed=$1 length=$2 log="$logs/$1.log"
  echo "--- seed $seed, $length s"
  # The storm ends by itself (its watchdog ends a hang); this limit only guards against a
  # process that cannot even do that.
  env "${run_env[@]}" timeout $((length * 4 + 600)) "${runner[@]}" "$program" \
    --seconds "$length" --seed "$seed" --faults "$faults" "${avoid[@]}" >"$log" 2>&1
  local status=$?
  grep -E '^storm: (seed|faults injected|invariant checks|calls made|[0-9]+ rounds)' "$log" | sed 's/^/    /'
  if [ $status -eq 0 ] && ! grep -qE 'ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failing+=("$seed")
    echo "    FAILED (exit $status), log: $log"
    grep -E 'FAILED|SUMMARY|runtime error' "$log" | head -n 5 | sed 's/^/    /'
  fi
}

if [ ${#seeds[@]} -gt 0 ]; then
  for seed in "${seeds[@]}"; do run_seed "$seed" "$seconds"; done
else
  left=$seconds
  while [ "$left" -gt 0 ]; do
    seed=$(( ($(date +%s%N) / 1000) % 1000000000000 ))
    length=$(( 10 + seed % 11 ))
    [ "$length" -gt "$left" ] && length=$left
    start=$(date +%s)
    run_seed "$seed" "$length"
    used=$(( $(date +%s) - start ))
    [ "$used" -lt "$length" ] && used=$length
    left=$(( left - used ))
  done
fi

echo
echo "$passed passed, $failed failed"
if [ $failed -ne 0 ]; then
  echo "failing seeds: ${failing[*]}"
  exit 1
fi
