#!/usr/bin/env bash
# The whole test suite: the Linux build, the Linux build again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer, the 32-bit Windows build under Wine,
# every fuzz target for a few seconds, and the packages scripts/package.sh makes. Every leg
# runs, and the script fails if any of them does.
#
# usage: scripts/test-all.sh [--busy] [--jobs N] [--leg NAME]...
#   --busy     keeps half the cores busy with plain loops while the legs build and run: a
#              machine that runs a suite is seldom idle, and no test may decide on a deadline
#              that only an idle machine meets
#   --jobs N   builds and runs N at a time (default: every core)
#   --leg NAME runs that leg alone (linux, linux-asan, linux-tsan, windows, fuzz, packages);
#              may be given again
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
busy=0
legs=()
while [ $# -gt 0 ]; do
  case $1 in
    --busy) busy=1 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift ;;
    --leg) legs+=("${2:?--leg needs a name}"); shift ;;
    *) echo "usage: scripts/test-all.sh [--busy] [--jobs N] [--leg NAME]..." >&2; exit 2 ;;
  esac
  shift
done
"$root/scripts/install-deps.sh" || exit 1

# wanted NAME: whether the leg runs (all of them unless --leg named some).
wanted() {
  [ ${#legs[@]} -eq 0 ] && return 0
  local leg
  for leg in "${legs[@]}"; do [ "$leg" = "$1" ] && return 0; done
  return 1
}

busy_pids=()
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null; done
  busy_pids=()
}
trap stop_busy EXIT
if [ "$busy" -eq 1 ]; then
  for _ in $(seq $(( ($(nproc) + 1) / 2 ))); do
    ( while :; do :; done ) &
    busy_pids+=($!)
  done
  echo "=== busy: ${#busy_pids[@]} of $(nproc) cores kept busy by plain loops"
fi
started=$(date +%s)

export VELMOR_WINEPREFIX="$root/build/windows/wineprefix"
total_passed=0
total_failed=0
failed_legs=()

# run_leg NAME CMAKE-ARGS...: configure, build, and run ctest in build/NAME.
run_leg() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name: build"
  mkdir -p "$dir"
  # The tests are asked for: a leg without GoogleTest fails here instead of testing nothing.
  if ! cmake -S "$root" -B "$dir" -G Ninja -DVELMOR_BUILD_TESTS=ON "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; failed_legs+=("$name (configure)"); return
  fi
  if ! cmake --build "$dir" -j"$jobs"; then failed_legs+=("$name (build)"); return; fi
  if [ "$name" = windows ]; then
    # The first run creates the Wine prefix; do it once, before the parallel tests.
    "$root/cmake/wine-run.sh" "$dir/bin/outside_program.exe" >/dev/null 2>&1 || true
  fi
  echo "=== $name: test"
  local log="$dir/ctest.log"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300) 2>&1 | tee "$log"
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then failed_legs+=("$name (no test ran)"); return; fi
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  total_passed=$((total_passed + total - failed))
  total_failed=$((total_failed + failed))
  [ "$failed" -eq 0 ] || failed_legs+=("$name")
}

mkdir -p "$root/build"
wanted linux && run_leg linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
wanted linux-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_leg linux-asan -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=address,undefined -DVELMOR_BUILD_BENCH=OFF
wanted linux-tsan && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  run_leg linux-tsan -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=thread -DVELMOR_BUILD_BENCH=OFF
wanted windows && run_leg windows -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake"

# Every fuzz target, briefly, from its corpus (scripts/fuzz.sh): a regression that a target
# reaches in seconds fails here. One more test.
if wanted fuzz; then
  echo "=== fuzz: scripts/fuzz.sh 10"
  if FUZZ_FRESH=1 FUZZ_JOBS=$(( jobs < 6 ? jobs : 6 )) "$root/scripts/fuzz.sh" 10; then
    total_passed=$((total_passed + 1))
  else
    total_failed=$((total_failed + 1)); failed_legs+=("fuzz")
  fi
fi

# The packages as scripts/package.sh makes them for users (release builds, the Debian ones
# for /usr), with their checks: one more test.
if wanted packages; then
  echo "=== packages: scripts/package.sh"
  if "$root/scripts/package.sh"; then
    total_passed=$((total_passed + 1))
  else
    total_failed=$((total_failed + 1)); failed_legs+=("packages")
  fi
fi
stop_busy

echo
echo "=== $(( $(date +%s) - started )) s$([ "$busy" -eq 1 ] && echo ", with half the cores busy")"
if [ ${#failed_legs[@]} -ne 0 ]; then
  echo "failed legs: ${failed_legs[*]}"
  echo "velmor: $total_passed passed, $total_failed failed"
  exit 1
fi
echo "velmor: $total_passed passed, $total_failed failed"
