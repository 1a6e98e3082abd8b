#!/usr/bin/env bash
# velmor.dll's boundary: exactly these exports with their ordinals (the seven, then those appended),
# and only imports of allowed_imports.txt (the system's own DLLs, each function with the
# Windows version that brought it). Prints the oldest Windows the DLL runs on, the newest of
# its imports' versions; given READMEs, checks that each of them names that version.
# usage: check_exports.sh OBJDUMP velmor.dll [README...]
set -u
objdump=$1
dll=$2
shift 2
readmes=("$@")
allowed="$(dirname "$0")/allowed_imports.txt"
table=$("$objdump" -p "$dll") || { echo "cannot read $dll"; exit 1; }
failures=0

base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$table")
[ "$base" = 1 ] || { echo "ordinal base is [$base], not 1"; failures=$((failures + 1)); }

# The [Ordinal/Name Pointer] table lists "[ index] name", index = ordinal - base.
names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([A-Za-z_]*\)$/\1 \2/p')
expected="0 BeginService
7 BeginServiceOnSocket
1 CloseConnection
2 FinishService
3 IP_CLOSE
4 IP_OPEN
5 OpenConnection
6 resolve_addr"
if [ "$names" != "$expected" ]; then
  echo "exports differ:"; diff <(echo "$expected") <(echo "$names"); failures=$((failures + 1))
fi

# "DLL function" for every import: the lines under each "DLL Name:" of the import tables.
imports=$(sed -n '/^The Import Tables/,/^The Export Tables/p' <<<"$table" | awk '
  /DLL Name:/ { dll = toupper($3); next }
  dll != "" && /^\t[0-9a-f]+\t/ { print dll, $3 }' | sort -u)
[ -n "$imports" ] || { echo "no imports read from $dll"; failures=$((failures + 1)); }

windows_versions=(NT3.1 NT3.5 NT4 2000 XP Vista 7 8 10)
version_rank() {
  local i
  for i in "${!windows_versions[@]}"; do [ "${windows_versions[$i]}" = "$1" ] && echo "$i" && return; done
  echo -1
}
newest=-1
while read -r dll_name function; do
  [ -n "$dll_name" ] || continue
  since=$(awk -v d="$dll_name" -v f="$function" '!/^#/ && toupper($1) == d && $2 == f { print $3 }' "$allowed")
  if [ -z "$since" ]; then
    echo "imports $function from $dll_name, which allowed_imports.txt does not list"
    failures=$((failures + 1)); continue
  fi
  rank=$(version_rank "$since")
  if [ "$rank" -lt 0 ]; then
    echo "allowed_imports.txt gives $function the unknown Windows version $since"
    failures=$((failures + 1)); continue
  fi
  [ "$rank" -gt "$newest" ] && newest=$rank
done <<<"$imports"

if [ "$newest" -ge 0 ]; then
  oldest_windows="Windows ${windows_versions[$newest]}"
  oldest_windows=${oldest_windows/Windows NT/Windows NT }
  echo "velmor.dll runs on $oldest_windows or later (the newest of its imports)"
  for readme in "${readmes[@]}"; do
    # The README's lines are wrapped: look for the phrase across line breaks.
    if ! tr -s ' \r\n' ' ' <"$readme" | grep -qF "runs on $oldest_windows or later"; then
      echo "$readme does not say that velmor.dll runs on $oldest_windows or later"
      failures=$((failures + 1))
    fi
  done
fi

[ "$failures" -eq 0 ] && echo "exports and imports as they must be" && exit 0
exit 1
