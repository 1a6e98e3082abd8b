#!/usr/bin/env bash
# velmor.dll's boundary: exactly the seven exports with their ordinals (names sorted, from 1),
# and no DLL but the system's own to load.
# usage: check_exports.sh OBJDUMP velmor.dll
set -u
objdump=$1
dll=$2
table=$("$objdump" -p "$dll") || { echo "cannot read $dll"; exit 1; }
failures=0

base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$table")
[ "$base" = 1 ] || { echo "ordinal base is [$base], not 1"; failures=$((failures + 1)); }

# The [Ordinal/Name Pointer] table lists "[ index] name", index = ordinal - base.
names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([A-Za-z_]*\)$/\1 \2/p')
expected="0 BeginService
1 CloseConnection
2 FinishService
3 IP_CLOSE
4 IP_OPEN
5 OpenConnection
6 resolve_addr"
if [ "$names" != "$expected" ]; then
  echo "exports differ:"; diff <(echo "$expected") <(echo "$names"); failures=$((failures + 1))
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' <<<"$table" | tr '[:lower:]' '[:upper:]' | sort -u)
for dll_name in $imports; do
  case "$dll_name" in
    KERNEL32.DLL|MSVCRT.DLL|USER32.DLL|WSOCK32.DLL) ;;
    *) echo "imports $dll_name, which is not the system's own"; failures=$((failures + 1)) ;;
  esac
done

[ "$failures" -eq 0 ] && echo "exports and imports as they must be" && exit 0
exit 1
