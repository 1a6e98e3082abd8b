#!/usr/bin/env bash
# Makes a build tree's packages with CPack (the Windows SDK zip, or the Debian packages) into
# OUT_DIR, which holds nothing else afterwards.
# usage: make_packages.sh BUILD_DIR OUT_DIR [CPACK]
set -euo pipefail
build_dir=$1 out_dir=$2 cpack=${3:-cpack}
rm -rf "$out_dir"
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
if ! (cd "$build_dir" && "$cpack" --config CPackConfig.cmake -B "$out_dir") >"$out_dir.log" 2>&1; then
  cat "$out_dir.log"
  echo "make_packages: FAILED: cpack in $build_dir" >&2
  exit 1
fi
rm -rf "$out_dir/_CPack_Packages" "$out_dir.log"
ls "$out_dir"
