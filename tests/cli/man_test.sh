#!/usr/bin/env bash
# The manual page velmor(1) as installed: `cmake --install` of the command's Runtime component
# into a temporary prefix, then the page there against what the installed command's --help
# says. Every line of the command list, every command's own help and every part after the
# list must be in the page, word for word; where man(1) is installed, `man velmor` must find
# the page in the prefix and render it without a warning.
#
# usage: man_test.sh BUILD_DIR CMAKE MANDIR BINDIR PROGRAM [RUNNER...]
#   MANDIR, BINDIR: the install directories, relative to the prefix
#   PROGRAM: the command's file name (velmor or velmor.exe); RUNNER: e.g. the Wine wrapper
set -u
build_dir=$1 cmake=$2 mandir=$3 bindir=$4 program=$5
shift 5
runner=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

prefix="$work/prefix"
# The Runtime component alone: the package test installs the same tree meanwhile, and the
# Development component's velmor.pc is written in the build tree as it installs.
if ! "$cmake" --install "$build_dir" --prefix "$prefix" --component Runtime >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
page="$prefix/$mandir/man1/velmor.1"
[ -s "$page" ] || { echo "FAIL: $mandir/man1/velmor.1 is not installed"; exit 1; }
velmor="$prefix/$bindir/$program"
[ -x "$velmor" ] || { echo "FAIL: $bindir/$program is not installed"; exit 1; }

help_of() { "${runner[@]}" "$velmor" "$@" </dev/null 2>&1 | tr -d '\r'; }
# Text on one line with single spaces, so that line breaks of either side do not matter.
flat() { tr '\n' ' ' | tr -s ' ' | sed 's/^ //; s/ $//'; }
# The page's words: requests dropped, font changes and escapes undone.
page_text=$(sed -e '/^\./d' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g' "$page" | flat)
section_titles=$(sed -n 's/^\.SH //p' "$page")
in_page() { grep -qF -- "$1" <<<"$page_text"; }
# A summary begins the page's paragraph, so there it starts with a capital.
in_page_any_case() { grep -qiF -- "$1" <<<"$page_text"; }

help=$(help_of --help)
[[ "$help" == usage:* ]] || { echo "FAIL: the installed velmor --help: [$help]"; exit 1; }
usage=${help%%$'\n'*}
in_page "velmor ${usage#usage: velmor }" || fail "the page lacks the usage: ${usage#usage: }"

# The command list: "  LISTING   SUMMARY" lines between "commands:" and the next blank line.
listed=0
while IFS= read -r line; do
  listing=$(sed -E 's/^  //; s/ {2,}.*//' <<<"$line")
  summary=$(sed -E 's/^  [^ ].*[^ ]  +//' <<<"$line")
  in_page "velmor $listing" || fail "the page lacks the command line: velmor $listing"
  in_page_any_case "$summary" || fail "the page lacks the summary of $listing: $summary"
  listed=$((listed + 1))
  name=${listing%% *}
  [[ $name =~ ^[a-z]+$ ]] || continue
  described=$(help_of "$name" --help | sed -n 's/^  //p' | flat)
  [ -n "$described" ] || fail "velmor $name --help describes nothing"
  in_page "$described" || fail "the page lacks what velmor $name --help says: $described"
done < <(sed -n '/^commands:$/,/^$/p' <<<"$help" | grep '^  ')
[ "$listed" -ge 6 ] || fail "velmor --help lists $listed commands"

# The parts after the list ("exit status:", "examples:") are sections of the page.
while IFS= read -r title; do
  grep -qixF -- "$title" <<<"$section_titles" || fail "the page has no section $title"
  body=$(sed -n "/^$title:\$/,/^\$/p" <<<"$help" | sed '1d' | flat)
  in_page "$body" || fail "the page lacks the $title text: $body"
done < <(sed -n '/^commands:$/,$p' <<<"$help" | sed -n 's/^\([a-z][a-z ]*\):$/\1/p' | grep -vx commands)

if command -v man >/dev/null 2>&1; then
  found=$(MANPATH="$prefix/$mandir" man -w velmor 2>&1)
  [ "$found" = "$page" ] || fail "man -w velmor with MANPATH=$prefix/$mandir gives [$found]"
  warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about the page: $warnings"
  rendered=$(LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | sed 's/.\x08//g')
  for command in demo echo sink http send; do
    grep -q "^ *velmor $command" <<<"$rendered" || fail "man velmor shows no 'velmor $command'"
  done
else
  echo "SKIP: man is not installed (Debian package man-db): the page was checked as text only"
fi

if [ "$failures" -ne 0 ]; then
  echo "man page: $failures failure(s)"
  exit 1
fi
echo "man page: passed ($listed lines of the command list)"
