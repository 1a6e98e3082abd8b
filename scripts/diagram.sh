#!/usr/bin/env bash
# Makes docs/service.svg from docs/service.dot (Graphviz: apt-get install graphviz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v dot >/dev/null || { echo "diagram: needs Graphviz's dot (Debian: graphviz)" >&2; exit 1; }
dot -Tsvg "$root/docs/service.dot" -o "$root/docs/service.svg"
echo "wrote docs/service.svg"
