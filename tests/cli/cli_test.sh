#!/usr/bin/env bash
# The velmor command against real clients that nobody here wrote, on loopback: curl against
# `velmor http`, socat against `velmor echo`, util-linux logger against `velmor sink`, and the
# command's own argument handling.
#
# usage: cli_test.sh CASE COMMAND...   (COMMAND: the velmor program, after its runner if any,
#                                        e.g. cmake/wine-run.sh velmor.exe)
set -u
case_name=$1
shift
velmor=("$@")
work=$(mktemp -d)
server_pid=""
failures=0

cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }

# Starts `velmor SERVICE --port P` on a free port; sets server_pid, port and server_log.
start_server() {
  local service=$1
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 30000))
    server_log="$work/$service.$port.log"
    "${velmor[@]}" "$service" --port "$port" >"$server_log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 200); do
      grep -q "listening on port $port" "$server_log" 2>/dev/null && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    wait "$server_pid" 2>/dev/null
    server_pid=""
  done
  echo "cannot start velmor $service"
  exit 1
}

# Ctrl-C finishes the service cleanly.
stop_server() {
  kill -INT "$server_pid"
  local rc=0
  for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "the service ignored Ctrl-C"
    kill -KILL "$server_pid"
  fi
  wait "$server_pid" || rc=$?
  server_pid=""
  expect_eq "$rc" 0 "exit status after Ctrl-C"
  grep -q "stopped" "$server_log" || fail "no 'stopped' line after Ctrl-C"
}

# Runs velmor with arguments; keeps its exit status, standard output and standard error.
run_velmor() {
  "${velmor[@]}" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

case "$case_name" in
  demo)
    for run in "" demo; do
      # shellcheck disable=SC2086
      run_velmor $run
      expect_eq "$status" 0 "velmor $run"
      [[ "$out" == *"velmor demo: all steps passed"* ]] || fail "velmor $run: [$out] [$err]"
      [[ "$out" == *'Transact got "ping" back'* ]] || fail "velmor $run: no Transact line"
    done
    ;;
  arguments)
    run_velmor --help
    expect_eq "$status" 0 "velmor --help"
    [[ "$out" == usage:* ]] || fail "velmor --help prints no usage"
    for command in demo echo sink http send; do
      run_velmor "$command" --help
      expect_eq "$status" 0 "velmor $command --help"
      [[ "$out" == "usage: velmor $command"* ]] || fail "velmor $command --help: [$out]"
    done
    for arguments in "bogus" "echo" "echo --port" "echo --port 0" "echo --port 70000" \
                     "sink --port x" "http --port 80 extra" "send" "send 127.0.0.1 notaport x" \
                     "send no-such-host.invalid 80 x" "demo extra"; do
      # shellcheck disable=SC2086
      run_velmor $arguments
      expect_eq "$status" 2 "velmor $arguments"
      expect_eq "$(grep -c . <<<"$err")" 1 "lines on standard error for velmor $arguments"
    done
    start_server http
    run_velmor echo --port "$port"
    expect_eq "$status" 2 "velmor echo on a port in use"
    [[ "$err" == *"cannot listen on port $port"* ]] || fail "port in use: [$err]"
    stop_server
    ;;
  http)
    start_server http
    for i in 1 2 3 4 5; do
      body=$(curl -sS --max-time 5 "http://127.0.0.1:$port/request/$i")
      expect_eq "$body" "velmor answered request $i" "request $i in a row"
    done
    status_line=$(curl -sS --max-time 5 -i "http://127.0.0.1:$port/" | head -n 1 | tr -d '\r')
    expect_eq "$status_line" "HTTP/1.0 200 OK" "status line"
    pids=()
    for i in $(seq 1 12); do
      curl -sS --max-time 10 -o "$work/parallel.$i" "http://127.0.0.1:$port/parallel/$i" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "a parallel request failed"; done
    for i in $(seq 1 12); do
      grep -q "^velmor answered request [0-9]*$" "$work/parallel.$i" || fail "parallel reply $i"
    done
    stop_server
    ;;
  echo)
    start_server echo
    # The clients keep their sending side open a moment after their data, as an interactive
    # client does: a persistent session ends as soon as its client's end of the stream is
    # read, and echoes not yet sent by then are dropped with it.
    reply=$( (printf 'hello velmor'; sleep 2) | socat -t 3 - "TCP:127.0.0.1:$port")
    expect_eq "$reply" "hello velmor" "socat echo"
    head -c 20000 /dev/urandom | base64 -w 0 >"$work/big"
    (cat "$work/big"; sleep 2) | socat -t 3 - "TCP:127.0.0.1:$port" >"$work/big.back"
    cmp -s "$work/big" "$work/big.back" || fail "20 KB through the echo service"
    run_velmor send 127.0.0.1 "$port" "sent by velmor"
    expect_eq "$status" 0 "velmor send"
    expect_eq "$out" "sent by velmor" "velmor send's reply"
    stop_server
    ;;
  sink)
    start_server sink
    for i in 1 2 3; do
      logger -n 127.0.0.1 -P "$port" -d --rfc3164 -t velmortest "datagram number $i"
    done
    for _ in $(seq 1 100); do grep -q "^#3 " "$server_log" && break; sleep 0.05; done
    # Datagrams that arrive while the sink prints come in one batch, newest first: each is
    # counted once, in whatever order.
    for i in 1 2 3; do
      grep -q "^#[1-3] .*velmortest.*datagram number $i" "$server_log" || fail "datagram $i"
      expect_eq "$(grep -c "^#$i " "$server_log")" 1 "count #$i"
    done
    stop_server
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
  done
  echo "$case_name: $failures failure(s)"
  exit 1
fi
echo "$case_name: passed"
