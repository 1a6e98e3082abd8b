#!/usr/bin/env bash
# Runs the ABI check where abigail-tools is installed, and says how to get it where not.
#   run_abi_check.sh BASELINE.abi LIBRARY HEADERS_DIR   the library against a release's ABI
#   run_abi_check.sh --verdicts CXX                     the check's verdicts on small libraries
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v abidiff >/dev/null 2>&1 || ! command -v abidw >/dev/null 2>&1; then
  echo "SKIP: abidiff and abidw are not installed (Debian package abigail-tools, which scripts/install-deps.sh installs)"
  exit 77
fi
if [ "${1:-}" = --verdicts ]; then
  exec python3 "$here/abi_cases_test.py" "$2"
fi
exec python3 "$here/abi_check.py" "$@"
