#!/usr/bin/env bash
# Builds msvc_consumer.cpp as Microsoft's compiler would (clang in MSVC mode for 32-bit x86,
# lld-link) against velmor's Windows SDK (the zip, or the folder it unpacks to: its include/
# and lib/velmor.lib), with
# import libraries of its own for the two system DLLs it calls, and runs it beside the SDK's
# velmor.dll. Fails when it cannot be built or when the program reports a wrong result.
#
# build_and_run.sh SDK_ZIP_OR_DIR [--clang=CLANG] [--lld-link=LLD_LINK] [--dlltool=LLVM_DLLTOOL]
#                  [--emulator=CMD]
set -euo pipefail
fail() { echo "msvc consumer: FAILED: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: $0 SDK_ZIP_OR_DIR [options]"
sdk=$1
shift
clang=clang lld_link=lld-link dlltool=llvm-dlltool emulator=""
for option in "$@"; do
  value=${option#*=}
  case $option in
    --clang=*) clang=$value ;;
    --lld-link=*) lld_link=$value ;;
    --dlltool=*) dlltool=$value ;;
    --emulator=*) emulator=$value ;;
    *) fail "unknown option $option" ;;
  esac
done
for tool in "$clang" "$lld_link" "$dlltool"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages clang, lld, llvm)"
done
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-msvc.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -f "$sdk" ]; then
  mkdir "$work/sdk"
  (cd "$work/sdk" && cmake -E tar xf "$(cd "$(dirname "$sdk")" && pwd)/$(basename "$sdk")") ||
    fail "unpacking $sdk"
  sdk=$(find "$work/sdk" -mindepth 1 -maxdepth 1 -type d | head -n 1)
fi
[ -f "$sdk/lib/velmor.lib" ] || fail "$sdk has no lib/velmor.lib"
[ -f "$sdk/bin/velmor.dll" ] || fail "$sdk has no bin/velmor.dll"

# kernel32 and wsock32 by name only (-k: the DLLs export the stdcall names undecorated).
for system_dll in kernel32 wsock32; do
  "$dlltool" -m i386 -k -d "$source_dir/$system_dll.def" -l "$work/$system_dll.lib" ||
    fail "making $system_dll.lib"
done
# No C runtime: no exceptions, no run-time type information, no startup code.
"$clang" --target=i686-pc-windows-msvc -x c++ -std=c++17 -O2 -Wall -Wextra -Werror \
  -fno-exceptions -fno-rtti -I"$sdk/include" -c "$source_dir/msvc_consumer.cpp" \
  -o "$work/msvc_consumer.obj" || fail "compiling in MSVC mode"
"$lld_link" /nologo /nodefaultlib /subsystem:console /entry:msvc_consumer_entry \
  /out:"$work/msvc_consumer.exe" "$work/msvc_consumer.obj" "$sdk/lib/velmor.lib" \
  "$work/kernel32.lib" "$work/wsock32.lib" || fail "linking with lld-link against velmor.lib"
cp "$sdk/bin/velmor.dll" "$work/"

runner=()
[ -n "$emulator" ] && read -r -a runner <<<"$emulator"
# Output goes through a file: Wine's helper processes outlive the program and would keep a
# pipe (and whoever reads it) open for seconds after it ends.
status=0
(cd "$work" && timeout 120 "${runner[@]}" ./msvc_consumer.exe >"$work/output.txt" 2>&1) || status=$?
cat "$work/output.txt"
[ "$status" -eq 0 ] || fail "the program exited with status $status"
grep -q '^msvc consumer: every export and slot worked' "$work/output.txt" ||
  fail "the program ended without reaching its last step"
