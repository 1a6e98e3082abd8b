#!/usr/bin/env bash
# Profiles one server under one scenario's load with perf (cpu-clock, call graphs), for
# comparing where two servers spend their time:
#
#   bench/profile.sh SERVER_BINARY MODE LOADGEN_ARGS...   (PORT in LOADGEN_ARGS is filled in)
#   e.g. bench/profile.sh build/bench/bin/velmor_bench_server echo pingpong PORT 64 3 5000000
#
# Prints where the time went: per thread, per object, per system call (with what it calls)
# and the user-space symbols; leaves perf.data under build/profile/. Needs perf (Debian:
# linux-perf) and bench/run.sh's build. Loopback only; the load is bounded by its own arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=$1 mode=$2
shift 2
out="$root/build/profile"
mkdir -p "$out"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
args=()
for a in "$@"; do [[ $a == PORT ]] && args+=("$port") || args+=("$a"); done
coproc SERVER { exec "$server" "$mode" "$port"; }
read -r ready <&"${SERVER[0]}"
[[ $ready == ready ]] || { echo "server did not start" >&2; exit 1; }
name=$(basename "$server")-$mode
perf record -q -e cpu-clock -g -p "$SERVER_PID" -o "$out/$name.data" 2>/dev/null &
perf_pid=$!
sleep 0.2
"$root/build/bench/bin/bench_loadgen" "${args[@]}"
kill -INT "$perf_pid"
wait "$perf_pid" || true
exec {SERVER[1]}>&-
wait "$SERVER_PID" || true
data="$out/$name.data"
report() { perf report -i "$data" --stdio -q "$@" 2>/dev/null | grep -E "^ +[0-9]" || true; }
echo "-- by thread (share of the server's samples)"
report --no-children --sort pid | head -6
echo "-- by object"
report --no-children --sort dso | head -6
echo "-- system calls, with what they call (inclusive)"
report --children --sort symbol | grep -E '\b__(x64|arm64)_sys_' | head -12
echo "-- user space, own time"
report --no-children --sort dso,symbol | grep -v kernel | head -12
