#!/usr/bin/env bash
# The velmor command against real clients that nobody here wrote, on loopback: curl and ab
# against `velmor http`, socat and a slow reader against `velmor echo`, util-linux logger
# against `velmor sink`, and the command's own argument handling.
#
# usage: cli_test.sh CASE COMMAND...   (COMMAND: the velmor program, after its runner if any,
#                                        e.g. cmake/wine-run.sh velmor.exe)
set -u
case_name=$1
shift
velmor=("$@")
here=$(cd "$(dirname "$0")" && pwd)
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
      # The services listen on every address; only the demo's clients use loopback.
      grep -Eq '^services listening on all addresses: stream echo :[0-9]+, single-read http :[0-9]+, datagram :[0-9]+$' <<<"$out" ||
        fail "velmor $run does not say where its services listen: [$out]"
      grep -q '^clients reach them over 127\.0\.0\.1:$' <<<"$out" ||
        fail "velmor $run does not say its clients use 127.0.0.1"
    done
    ;;
  arguments)
    run_velmor --help
    expect_eq "$status" 0 "velmor --help"
    [[ "$out" == usage:* ]] || fail "velmor --help prints no usage"
    # The commands --help lists (lowercase names), and every one of them has its own help.
    help=$out
    listed=$(sed -n '/^commands:$/,/^$/p' <<<"$help" | awk '/^  [a-z]/ {print $1}' | tr '\n' ' ')
    expect_eq "$listed" "demo echo sink http send " "the commands velmor --help lists"
    for command in $listed; do
      listing=$(grep -E "^  $command( |$)" <<<"$help" | sed -E 's/^  //; s/ {2,}.*//')
      run_velmor "$command" --help
      expect_eq "$status" 0 "velmor $command --help"
      expect_eq "$(head -n 1 <<<"$out")" "usage: velmor $listing" "first line of velmor $command --help"
      [ "$(grep -c '^  [^ ]' <<<"$out")" -ge 1 ] || fail "velmor $command --help describes nothing: [$out]"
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
      expect_eq "$body" "$(printf 'velmor answered request %010d' "$i")" "request $i in a row"
    done
    curl -sS --max-time 5 -i "http://127.0.0.1:$port/" | tr -d '\r' >"$work/response"
    expect_eq "$(head -n 1 "$work/response")" "HTTP/1.0 200 OK" "status line"
    # The body is exactly as long as the response says.
    length=$(sed -n 's/^Content-Length: //p' "$work/response")
    expect_eq "$(sed '1,/^$/d' "$work/response" | wc -c)" "$length" "Content-Length against the body"
    pids=()
    for i in $(seq 1 12); do
      curl -sS --max-time 10 -o "$work/parallel.$i" "http://127.0.0.1:$port/parallel/$i" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "a parallel request failed"; done
    for i in $(seq 1 12); do
      grep -q "^velmor answered request [0-9]\{10\}$" "$work/parallel.$i" || fail "parallel reply $i"
    done
    # A load tester counts an answer whose length differs from the first one as failed.
    if command -v ab >/dev/null 2>&1; then
      ab -n 2000 -c 20 -s 10 "http://127.0.0.1:$port/" >"$work/ab.out" 2>&1 || fail "ab: $(tail -n 3 "$work/ab.out")"
      complete=$(sed -n 's/^Complete requests: *//p' "$work/ab.out")
      failed=$(sed -n 's/^Failed requests: *//p' "$work/ab.out")
      echo "ab -n 2000 -c 20: $complete complete, $failed failed"
      expect_eq "$complete" 2000 "requests ab completed"
      expect_eq "$failed" 0 "requests ab counted as failed"
      grep -q "^Non-2xx responses" "$work/ab.out" && fail "ab got answers other than 200"
    else
      echo "SKIP: ab is not installed (Debian package apache2-utils): the load check of velmor http did not run"
    fi
    stop_server
    ;;
  echo)
    start_server echo
    # The clients close their sending side right after their data, as a pipe does: the
    # session still sends back everything it read, then closes.
    reply=$(printf 'hello velmor' | socat -t 3 - "TCP:127.0.0.1:$port")
    expect_eq "$reply" "hello velmor" "socat echo"
    head -c 20000 /dev/urandom | base64 -w 0 >"$work/big"
    socat -t 3 - "TCP:127.0.0.1:$port" <"$work/big" >"$work/big.back"
    cmp -s "$work/big" "$work/big.back" || fail "20 KB through the echo service"
    run_velmor send 127.0.0.1 "$port" "sent by velmor"
    expect_eq "$status" 0 "velmor send"
    expect_eq "$out" "sent by velmor" "velmor send's reply"
    # The service listens on all addresses, as it says, not on 127.0.0.1 alone.
    run_velmor send 127.0.0.2 "$port" "sent to 127.0.0.2"
    expect_eq "$out" "sent to 127.0.0.2" "velmor send to another loopback address"
    stop_server
    ;;
  echo_slow_reader)
    # A client that reads its echo slowly gets all of what it sent, in order, never a hole or
    # a cut; meanwhile the one dispatcher still answers another client's pings promptly. The bounds are loose: a slowest ping of a few ms on Linux and a few tens
    # of ms under Wine is usual, and the machine may be loaded.
    command -v python3 >/dev/null 2>&1 || { echo "FAIL: python3 is needed for the echo clients"; exit 1; }
    ping_bound_ms=500
    [[ "${velmor[-1]}" == *.exe ]] && ping_bound_ms=1000
    start_server echo
    python3 "$here/echo_clients.py" "$port" --ping-bound-ms "$ping_bound_ms" || fail "the slow reader and the pings"
    # A client that closed its sending side still gets every echo, then the close.
    python3 "$here/echo_clients.py" "$port" --ping-bound-ms "$ping_bound_ms" --half-close ||
      fail "the half-closed slow reader and the pings"
    # After the slow readers, the service serves the next client.
    run_velmor send 127.0.0.1 "$port" "still there"
    expect_eq "$out" "still there" "velmor send after the slow reader"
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
