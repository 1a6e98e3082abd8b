#!/usr/bin/env bash
# Finds the next gaps in the tests: applies each one-line fault of a list, one at a time, to a
# scratch copy of the tree, builds it and runs the fast Linux suite, and reports the faults no
# test caught. Slow (a build and a suite run per fault), so not one of CI's required steps.
#
#   scripts/mutants.sh [--list FILE] [--only N[,N...]] [--keep]
#
# The list (default scripts/mutants.txt) holds one entry per fault, entries apart by a blank
# line:
#   breaks: the behaviour the fault breaks (what a test should hold to)
#   file:   the file, from the root of the tree
#   from:   the whole line as it is in the file (once, exactly)
#   to:     the line as the fault has it
# After "from:" and "to:" one space is skipped; the rest of the line is taken as it is, its
# indentation too. Lines that begin with # are comments.
#
# Environment: VELMOR_MUTANTS_JOBS (builds and ctest, default 6), VELMOR_MUTANTS_CTEST (the
# ctest arguments that choose the fast suite, default: every test but the storm's),
# VELMOR_MUTANTS_SCRATCH (the scratch directory, default a fresh one under /tmp).
# Exit status: 0 when every fault was caught, 1 when some survived or did not apply.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
list="$root/scripts/mutants.txt"
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --list) list=$2; shift 2 ;;
    --only) only=",$2,"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--list FILE] [--only N[,N...]] [--keep]" >&2; exit 2 ;;
  esac
done
jobs=${VELMOR_MUTANTS_JOBS:-6}
read -r -a ctest_choice <<<"${VELMOR_MUTANTS_CTEST:--E ^storm}"
scratch=${VELMOR_MUTANTS_SCRATCH:-$(mktemp -d /tmp/velmor-mutants.XXXXXX)}
build="$scratch/build"
[ "$keep" = 1 ] || trap 'rm -rf "$scratch"' EXIT

# The tree as it is now, uncommitted changes too, without its builds.
echo "scratch copy: $scratch"
mkdir -p "$scratch/tree"
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$scratch/tree"

build_and_test() {  # log file; 0 when the build and every chosen test passed
  cmake --build "$build" -j"$jobs" >"$1" 2>&1 || return 2
  (cd "$build" && ctest -j"$jobs" --timeout 120 --stop-on-failure "${ctest_choice[@]}") >>"$1" 2>&1 || return 1
  return 0
}

cmake -S "$scratch/tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_BUILD_BENCH=OFF >"$scratch/configure.log" 2>&1 || {
  cat "$scratch/configure.log"; exit 2; }
echo "the unbroken tree: build and fast suite"
if ! build_and_test "$scratch/unbroken.log"; then
  grep -E "tests passed|\(Failed\)|\(Timeout\)|error" "$scratch/unbroken.log" | head -20
  echo "the unbroken tree does not pass: no fault can be judged" >&2
  exit 2
fi

# apply FILE FROM TO: replaces the one line equal to FROM; fails unless exactly one is.
apply() { python3 "$root/scripts/mutants_apply.py" "$@"; }

number=0
caught=0
survivors=()
stale=()
run_entry() {
  number=$((number + 1))
  [ -z "$only" ] || [[ "$only" == *",$number,"* ]] || return 0
  local target="$scratch/tree/$file"
  if [ -z "$file" ] || [ ! -f "$target" ] || ! cp "$target" "$scratch/original" ||
     ! apply "$target" "$from" "$to"; then
    echo "[$number] does not apply (no single line matches): $breaks"
    stale+=("$number: $file: $breaks")
    return 0
  fi
  local log="$scratch/mutant-$number.log" result=0
  build_and_test "$log" || result=$?
  cp "$scratch/original" "$target"
  case $result in
    0) echo "[$number] SURVIVED: $breaks ($file)"
       survivors+=("$number: $file: $breaks") ;;
    1) local first
       first=$(grep -E '\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" |
               sed -E 's/^[[:space:]]*[0-9]+ - ([^ ]+).*\(([^()]*)\)$/\1 (\2)/' | head -4 | paste -sd ' ')
       echo "[$number] caught by $first"
       caught=$((caught + 1)) ;;
    2) echo "[$number] does not build: $breaks ($file)"
       stale+=("$number: $file (does not build): $breaks") ;;
  esac
}

breaks="" file="" from="" to="" have_from=0
flush_entry() {
  [ "$have_from" = 1 ] && run_entry
  breaks="" file="" from="" to="" have_from=0
}
# Read whole first: the list may be edited while the faults run.
mapfile -t entries_text <"$list"
for line in "${entries_text[@]}"; do
  case "$line" in
    '#'*) ;;
    '') flush_entry ;;
    'breaks: '*) breaks=${line#breaks: } ;;
    'file: '*) file=${line#file: } ;;
    'from: '*) from=${line#from: }; have_from=1 ;;
    'to: '*) to=${line#to: } ;;
    'to:') to="" ;;
    *) echo "unreadable line in $list: $line" >&2; exit 2 ;;
  esac
done
flush_entry
# The last build holds the last fault's copy undone; leave it built from the unbroken tree.
cmake --build "$build" -j"$jobs" >/dev/null 2>&1

echo
echo "faults caught: $caught; survived: ${#survivors[@]}; did not apply or build: ${#stale[@]}"
for entry in "${survivors[@]}"; do echo "  survived $entry"; done
for entry in "${stale[@]}"; do echo "  stale    $entry"; done
[ ${#survivors[@]} -eq 0 ] && [ ${#stale[@]} -eq 0 ]
