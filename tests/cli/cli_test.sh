#!/usr/bin/env bash
# The velmor command against real clients that nobody here wrote, on loopback: curl and ab
# against `velmor http`, socat and a slow reader against `velmor echo`, util-linux logger
# against `velmor sink`, small peers of tests/cli/peers.py against `velmor send`, and the
# command's own argument handling.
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

# Only a hang: every wait below follows what it waits for, and on a loaded machine that may
# take long; this bound is there to say what never came rather than hit the test's time-out.
hang_bound_s=90

# await WHAT PID COMMAND...: waits until COMMAND succeeds, while the process PID lives (give
# "" when no process is waited on); fails the case, saying WHAT never came, when the process
# ended or the hang bound passed first.
await() {
  local what=$1 pid=$2
  shift 2
  local deadline=$((SECONDS + hang_bound_s))
  until "$@"; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      "$@" && return 0
      fail "$what never came: its process ended"
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "$what never came in $hang_bound_s s"
      return 1
    fi
    sleep 0.05
  done
}

# has_line FILE: whether FILE holds a whole first line (its writer may still be writing it).
has_line() { [ "$(head -n 1 "$1" 2>/dev/null | wc -l)" -ge 1 ]; }

# Starts `velmor SERVICE --port=0 [ARGUMENTS]`, a free port that the service names; sets
# server_pid, port, server_out (its standard output: data alone) and server_log (its
# standard error).
start_server() {
  local service=$1
  shift
  server_out="$work/$service.$RANDOM.out"
  server_log="${server_out%.out}.log"
  "${velmor[@]}" "$service" --port=0 "$@" >"$server_out" 2>"$server_log" &
  server_pid=$!
  if ! await "the listening line of velmor $service" "$server_pid" grep -q "listening on port [0-9]" "$server_log"; then
    cat "$server_log"
    echo "cannot start velmor $service"
    exit 1
  fi
  port=$(sed -n 's/.*listening on port \([0-9][0-9]*\) .*/\1/p' "$server_log")
}

process_gone() { ! kill -0 "$1" 2>/dev/null; }

# Any process on the machine may send to a sink's port: a test elsewhere whose datagram
# service finished while its clients still sent, its port then given to this sink. So the sink
# checks find their own datagrams by their bytes, whatever the number of their line.

# sink_line TEXT: the sink's lines that hold TEXT (a fixed string), without their "#COUNT ".
sink_line() { grep -F -- "$1" "$server_out" | tr -d '\r' | sed 's/^#[0-9]* //'; }
sink_has() { grep -qF -- "$1" "$server_out"; }

# await_cut_datagram READ_SIZE BYTE WHAT: the sink's line of a datagram longer than the read
# size, of BYTE repeated: cut to READ_SIZE on Linux, without data on Windows.
await_cut_datagram() {
  local size=$1 byte=$2 what=$3
  if [[ "${velmor[-1]}" == *.exe ]]; then
    await "$what" "$server_pid" grep -q "^#[0-9]* 0 bytes: " "$server_out"
  else
    await "$what" "$server_pid" sink_has ": $byte$byte$byte$byte" || return
    [[ "$(sink_line ": $byte$byte$byte$byte")" == "$size bytes (cut: the read size): $byte$byte"* ]] ||
      fail "$what: $(sink_line ": $byte$byte$byte$byte" | cut -c 1-60)"
  fi
}

# has_bytes FILE N: whether FILE holds N bytes at least.
has_bytes() { [ "$(wc -c <"$1")" -ge "$2" ]; }

# session_in_ss PORT: whether ss shows a service's socket of an established client on PORT.
session_in_ss() { ss -tnm state established "( sport = :$1 )" | grep -q skmem; }

# Ctrl-C finishes the service cleanly; its status lines went to standard error alone.
stop_server() {
  kill -INT "$server_pid"
  local rc=0
  if ! await "the end of the service after Ctrl-C" "" process_gone "$server_pid"; then
    kill -KILL "$server_pid"
  fi
  wait "$server_pid" || rc=$?
  server_pid=""
  expect_eq "$rc" 0 "exit status after Ctrl-C"
  grep -q "stopped" "$server_log" || fail "no 'stopped' line on standard error after Ctrl-C"
  grep -Eq "listening|stopped" "$server_out" && fail "status lines on standard output: $(head -n 3 "$server_out")"
}

# Runs velmor with arguments; keeps its exit status, standard output and standard error.
run_velmor() {
  "${velmor[@]}" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

# A peer of tests/cli/peers.py in the background: sets peer_pid and peer_port. Each peer
# writes its port to a file of its own: a file used again could still show the last peer's
# port, read before the new peer's shell had emptied it.
start_peer() {
  local port_file="$work/peer.$RANDOM.$RANDOM.port"
  python3 "$here/peers.py" server "$@" >"$port_file" &
  peer_pid=$!
  if ! await "the port line of the peer ($*)" "$peer_pid" has_line "$port_file"; then
    echo "cannot start the peer $*"
    exit 1
  fi
  peer_port=$(head -n 1 "$port_file")
}

# A socket handed to COMMAND... as a supervisor hands it (hand_socket.py's options first, up to
# --): sets server_pid, port (the socket's), server_log (standard error) and server_out.
start_handed() {
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  local port_file="$work/handed.$RANDOM.port"
  server_out="$work/handed.$RANDOM.out"
  server_log="${server_out%.out}.log"
  python3 "$here/hand_socket.py" "${options[@]}" "$port_file" "$@" >"$server_out" 2>"$server_log" &
  server_pid=$!
  await "the port of the handed socket" "$server_pid" test -s "$port_file" || exit 1
  port=$(cat "$port_file")
}

counters_lines() { grep -c ": counters: " "$1" 2>/dev/null; }
has_counters_lines() { [ "$(counters_lines "$1")" -ge "$2" ]; }

# One request of TEXT on a stream connection to 127.0.0.1:PORT, its sending side then ended:
# what came back until the close (peers.py request).
hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
exchange() { python3 "$here/peers.py" request "$1" "$(hex_of "$2")"; }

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
    expect_eq "$listed" "demo echo sink http send help " "the commands velmor --help lists"
    for command in $listed; do
      listing=$(grep -E "^  $command( |$)" <<<"$help" | sed -E 's/^  //; s/ {2,}.*//')
      run_velmor "$command" --help
      expect_eq "$status" 0 "velmor $command --help"
      expect_eq "$(head -n 1 <<<"$out")" "usage: velmor $listing" "first line of velmor $command --help"
      [ "$(grep -c '^  [^ ]' <<<"$out")" -ge 1 ] || fail "velmor $command --help describes nothing: [$out]"
    done
    # velmor help and velmor help COMMAND say what --help and COMMAND --help say.
    run_velmor help
    expect_eq "$status" 0 "velmor help"
    expect_eq "$out" "$help" "velmor help against velmor --help"
    run_velmor help echo
    help_echo=$out
    run_velmor echo --help
    expect_eq "$help_echo" "$out" "velmor help echo against velmor echo --help"
    # The version is the build's.
    run_velmor --version
    expect_eq "$status" 0 "velmor --version"
    expect_eq "$out" "velmor ${VELMOR_EXPECTED_VERSION:-unknown}" "velmor --version"
    # Usage errors: status 2 and one line on standard error, nothing on standard output. A
    # case's words are separated by |, so that a word may hold a space.
    while IFS='|' read -r -a arguments; do
      [ ${#arguments[@]} -eq 0 ] && continue
      run_velmor "${arguments[@]}"
      expect_eq "$status" 2 "velmor ${arguments[*]}"
      expect_eq "$(grep -c . <<<"$err")" 1 "lines on standard error for velmor ${arguments[*]}: [$err]"
      expect_eq "$out" "" "standard output of velmor ${arguments[*]}"
    done <<'CASES'
bogus
help|bogus
--version|extra
echo
echo|--port
echo|--port=
echo|--port|70000
echo|--port| 80
echo|--port|80x
echo|--port|+80
echo|--port|8080|--port|8081
echo|--port|8080|--bogus
echo|--port|8080|--idle-limit|x
echo|--port|8080|--idle-limit|-1
echo|--port|8080|--idle-limit|86401
sink|--port|x
sink|--port|8080|--raw=1
sink|--port|8080|--idle-limit|5
sink|--port|8080|--session-limit|5
sink|--port|8080|--keepalive|5
sink|--port|8080|--datagram-size|4095
sink|--port|8080|--datagram-size|65508
sink|--port|8080|--inline=yes
echo|--port|8080|--datagram-size|8192
echo|--port|8080|--session-limit|0
echo|--port|8080|--session-limit|65537
echo|--port|8080|--session-limit|-5
echo|--port|8080|--session-buffer|4095
echo|--port|8080|--session-buffer|1048577
echo|--port|8080|--keepalive|32768
echo|--port|8080|--keepalive|1.5
echo|--port|8080|--shared-port=1
http|--port|8080|--session-limit|x
http|--port|8080|--inline|--inline
http|--port|80|extra
send
send|127.0.0.1|notaport|x
send|127.0.0.1| 80|x
send|127.0.0.1|80x|x
send|::1|80|x
send|::ffff:127.0.0.1|80|x
send||80|x
send|127.0.0.1|80|x|--timeout|0
send|127.0.0.1|80|x|--quiet-time|soon
send|no-such-host.invalid|80|x
demo|extra
CASES
    # What the refusals say.
    run_velmor send ::1 80 x
    [[ "$err" == *"IPv4 only"* ]] || fail "velmor send ::1 does not say why: [$err]"
    run_velmor send 127.0.0.1 80 ""
    [[ "$err" == *"TEXT is empty"* ]] || fail "velmor send with an empty TEXT does not say why: [$err]"
    # The forms an option's value takes, and a TEXT after the options' end.
    start_peer reply-close 10
    run_velmor send --timeout=60 --quiet-time 30 127.0.0.1 "$peer_port" -- --not-an-option
    wait "$peer_pid"
    expect_eq "$status" 0 "velmor send with --timeout=60, --quiet-time 30 and --"
    expect_eq "$out" "$(python3 "$here/peers.py" pattern 10)" "the reply after the option forms"
    start_server http
    run_velmor echo --port "$port"
    expect_eq "$status" 2 "velmor echo on a port in use"
    [[ "$err" == *"cannot listen on port $port"* ]] || fail "port in use: [$err]"
    stop_server
    ;;
  http)
    start_server http
    for i in 1 2 3 4 5; do
      body=$(curl -sS --max-time $hang_bound_s "http://127.0.0.1:$port/request/$i")
      expect_eq "$body" "$(printf 'velmor answered request %010d' "$i")" "request $i in a row"
    done
    curl -sS --max-time $hang_bound_s -i "http://127.0.0.1:$port/" | tr -d '\r' >"$work/response"
    expect_eq "$(head -n 1 "$work/response")" "HTTP/1.0 200 OK" "status line"
    # The body is exactly as long as the response says.
    length=$(sed -n 's/^Content-Length: //p' "$work/response")
    expect_eq "$(sed '1,/^$/d' "$work/response" | wc -c)" "$length" "Content-Length against the body"
    pids=()
    for i in $(seq 1 12); do
      curl -sS --max-time $hang_bound_s -o "$work/parallel.$i" "http://127.0.0.1:$port/parallel/$i" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "a parallel request failed"; done
    for i in $(seq 1 12); do
      grep -q "^velmor answered request [0-9]\{10\}$" "$work/parallel.$i" || fail "parallel reply $i"
    done
    # What is not an HTTP request line gets 400; HTTP/1.1 is answered as HTTP/1.0 allows.
    # Each case: the bytes sent (hex), the status line expected, and whether a body follows.
    hex() { printf "$1" | od -An -v -tx1 | tr -d ' \n'; }
    while IFS='|' read -r request body expected; do
      [ -z "$request" ] && continue
      python3 "$here/peers.py" request "$port" "$(hex "$request")" | tr -d '\r' >"$work/answer"
      expect_eq "$(head -n 1 "$work/answer")" "$expected" "the answer to [$request]"
      length=$(sed -n 's/^Content-Length: //p' "$work/answer")
      sent=$(sed '1,/^$/d' "$work/answer" | wc -c)
      if [ "$body" = body ]; then
        expect_eq "$sent" "$length" "the body's length against Content-Length for [$request]"
      else
        expect_eq "$sent" 0 "a body in the answer to [$request]"
      fi
    done <<'CASES'
x|body|HTTP/1.0 400 Bad Request
\000\377\033[31m\r\n\r\n|body|HTTP/1.0 400 Bad Request
GET /\r\n\r\n|body|HTTP/1.0 400 Bad Request
GET / HTTP/1.1|body|HTTP/1.0 400 Bad Request
GET  / HTTP/1.0\r\n\r\n|body|HTTP/1.0 400 Bad Request
GET / HTTP/1.1\r\nHost: x\r\n\r\n|body|HTTP/1.0 200 OK
GET / HTTP/1.0\n\n|body|HTTP/1.0 200 OK
HEAD / HTTP/1.1\r\n\r\n|nobody|HTTP/1.0 200 OK
BREW /pot HTTP/1.1\r\n\r\n|body|HTTP/1.0 501 Not Implemented
GET / HTTP/2.0\r\n\r\n|body|HTTP/1.0 505 HTTP Version Not Supported
CASES
    # curl's own HTTP/1.1 request, its HEAD, and another method.
    expect_eq "$(curl -sS --http1.1 --max-time $hang_bound_s -o /dev/null -w '%{http_code} %{http_version}' "http://127.0.0.1:$port/")" \
      "200 1" "curl --http1.1: status and version"
    expect_eq "$(curl -sS --max-time $hang_bound_s -I "http://127.0.0.1:$port/" | head -n 1 | tr -d '\r')" "HTTP/1.0 200 OK" "curl -I"
    expect_eq "$(curl -sS --max-time $hang_bound_s -o /dev/null -w '%{http_code}' -X DELETE "http://127.0.0.1:$port/")" "501" "curl -X DELETE"
    # A load tester counts an answer whose length differs from the first one as failed.
    if command -v ab >/dev/null 2>&1; then
      ab -n 2000 -c 20 -s "$hang_bound_s" "http://127.0.0.1:$port/" >"$work/ab.out" 2>&1 || fail "ab: $(tail -n 3 "$work/ab.out")"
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
    reply=$(printf 'hello velmor' | socat -t "$hang_bound_s" - "TCP:127.0.0.1:$port")
    expect_eq "$reply" "hello velmor" "socat echo"
    head -c 20000 /dev/urandom | base64 -w 0 >"$work/big"
    socat -t "$hang_bound_s" - "TCP:127.0.0.1:$port" <"$work/big" >"$work/big.back"
    cmp -s "$work/big" "$work/big.back" || fail "20 KB through the echo service"
    run_velmor send 127.0.0.1 "$port" "sent by velmor"
    expect_eq "$status" 0 "velmor send"
    expect_eq "$out" "sent by velmor" "velmor send's reply"
    # The service listens on all addresses, as it says, not on 127.0.0.1 alone.
    run_velmor send 127.0.0.2 "$port" "sent to 127.0.0.2"
    expect_eq "$out" "sent to 127.0.0.2" "velmor send to another loopback address"
    stop_server
    ;;
  idle_limit)
    # A client that sends nothing is ended at the limit, not before, with nothing sent to it;
    # without a limit it stays. The service ends a session within a quarter of the limit after
    # it ran out, but a loaded machine may take longer: the client waits for the end as long
    # as the hang bound.
    for service in echo http; do
      start_server "$service" --idle-limit 1
      grep -q "idle limit 1 s" "$server_log" || fail "velmor $service does not say its idle limit: $(cat "$server_log")"
      read -r state seconds bytes < <(python3 "$here/peers.py" silent "$port" "$hang_bound_s")
      echo "velmor $service --idle-limit 1: a silent client $state after $seconds s"
      expect_eq "$state $bytes" "closed 0" "a silent client of velmor $service --idle-limit 1"
      awk -v s="$seconds" 'BEGIN { exit !(s >= 0.9) }' ||
        fail "velmor $service --idle-limit 1 ended a silent client after $seconds s"
      stop_server
    done
    start_server echo --idle-limit=0
    grep -q "no idle limit" "$server_log" || fail "velmor echo --idle-limit=0 does not say so: $(cat "$server_log")"
    read -r state seconds bytes < <(python3 "$here/peers.py" silent "$port" 3)
    expect_eq "$state" open "a silent client of velmor echo --idle-limit=0 after 3 s"
    stop_server
    ;;
  echo_slow_reader)
    # A client that reads its echo slowly gets all of what it sent, in order, never a hole or
    # a cut; meanwhile the one dispatcher still answers another client's pings promptly: the
    # median ping stays within the bound (a few ms on Linux and a few tens under Wine are
    # usual), which a dispatcher held up by the slow reader would exceed at nearly every ping.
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
    for i in 1 2 3; do
      await "the line of datagram $i" "$server_pid" sink_has "datagram number $i"
    done
    # Datagrams that arrive while the sink prints come in one batch, newest first: each is
    # counted once, in whatever order.
    for i in 1 2 3; do
      expect_eq "$(grep -c "^#[0-9]* .*velmortest.*datagram number $i" "$server_out")" 1 "lines of datagram $i"
    done
    expect_eq "$(cut -d ' ' -f 1 "$server_out" | sort | uniq -d | tr '\n' ' ')" "" "counts given twice"
    # Bytes a terminal acts on come out written as escapes, one line per datagram; a datagram
    # longer than the read is marked (on Windows it comes without data).
    python3 "$here/peers.py" datagram "$port" 1b5b33316d7265640a07ff5c09
    await "the escaped datagram's line" "$server_pid" sink_has "[31mred"
    expect_eq "$(sink_line "[31mred")" '13 bytes: \x1b[31mred\n\x07\xff\\\t' "an escaped datagram"
    python3 "$here/peers.py" datagram "$port" "$(python3 -c 'print("61" * 5000)')"
    await_cut_datagram 4096 a "a datagram of 5000 bytes"
    stop_server
    # With --raw the bytes go out as they came.
    start_server sink --raw
    python3 "$here/peers.py" datagram "$port" 1b5b33316d7265640a07
    # The raw bytes end with the datagram's own newline, then the sink's.
    await "the raw datagram" "$server_pid" grep -q $'^\a$' "$server_out"
    python3 -c 'import re, sys; sys.exit(not re.search(rb"(^|\n)#[0-9]+ 10 bytes: \x1b\[31mred\n\x07\n", open(sys.argv[1], "rb").read()))' \
      "$server_out" || fail "a datagram with --raw: $(od -An -c "$server_out" | head -n 3)"
    stop_server
    ;;
  output)
    # Data that cannot be written ends the command with a line on standard error and status 3,
    # as the standard tools fail on a full disk or a closed output. Each case: what is run,
    # and where its standard output goes.
    if [ ! -w /dev/full ]; then echo "SKIP: no /dev/full here"; exit 0; fi
    start_server echo
    echo_port=$port
    while IFS='|' read -r -a arguments; do
      [ ${#arguments[@]} -eq 0 ] && continue
      for target in full closed; do
        if [ "$target" = full ]; then
          "${velmor[@]}" "${arguments[@]}" >/dev/full 2>"$work/err"
        else
          "${velmor[@]}" "${arguments[@]}" >&- 2>"$work/err"
        fi
        status=$?
        err=$(tr -d '\r' <"$work/err")
        expect_eq "$status" 3 "velmor ${arguments[*]} with standard output $target"
        [[ "$err" == *"cannot write standard output"* ]] ||
          fail "velmor ${arguments[*]} with standard output $target says [$err]"
      done
    done <<CASES
--help
--version
demo
echo|--help
send|127.0.0.1|$echo_port|a reply to save
CASES
    # A reply longer than the output's buffer: the first block that cannot go ends the command.
    start_peer reply-stay 200000
    "${velmor[@]}" send --quiet-time 30 127.0.0.1 "$peer_port" request >/dev/full 2>"$work/err"
    status=$?
    wait "$peer_pid"
    expect_eq "$status" 3 "velmor send of a long reply to a full output"
    stop_server
    # A sink whose output fails stops at the first datagram instead of losing every one; one
    # started without standard output refuses to begin.
    server_out=/dev/full
    server_log="$work/sink-full.log"
    "${velmor[@]}" sink --port=0 >/dev/full 2>"$server_log" &
    server_pid=$!
    await "the listening line of velmor sink" "$server_pid" grep -q "listening on port [0-9]" "$server_log"
    port=$(sed -n 's/.*listening on port \([0-9][0-9]*\) .*/\1/p' "$server_log")
    python3 "$here/peers.py" datagram "$port" 6f6e65
    await "the end of velmor sink with a full output, after a datagram" "" process_gone "$server_pid" ||
      kill -KILL "$server_pid"
    wait "$server_pid"
    expect_eq "$?" 3 "velmor sink with a full output"
    server_pid=""
    grep -q "cannot write standard output" "$server_log" || fail "velmor sink with a full output says [$(cat "$server_log")]"
    if [[ "${velmor[-1]}" == *.exe ]]; then
      # Wine hands a program started without standard output a handle that only fails on
      # writing: there the sink stops at its first datagram, as with a full output above.
      echo "SKIP: under Wine a closed standard output is known only at the first write"
    else
      "${velmor[@]}" sink --port=0 >&- 2>"$work/err"
      expect_eq "$?" 3 "velmor sink without standard output"
      grep -q "listening" "$work/err" && fail "velmor sink without standard output began listening"
    fi
    # A service that writes nothing to standard output needs none.
    "${velmor[@]}" echo --port=0 >&- 2>"$work/echo.log" &
    server_pid=$!
    await "the listening line of velmor echo without standard output" "$server_pid" grep -q listening "$work/echo.log"
    server_log="$work/echo.log"
    server_out=/dev/null
    stop_server
    ;;
  send_signals)
    # velmor send stopped by Ctrl-C (SIGINT) or SIGTERM ends as the signal ends it, as other
    # clients do, so that a shell or a script sees it was interrupted (130, 143); what of the
    # reply had come is written by then.
    if [[ "${velmor[-1]}" == *.exe ]]; then
      echo "SKIP: a Windows program has no POSIX signals (Wine turns SIGINT into a console event)"
      exit 0
    fi
    for signal in INT TERM; do
      start_peer reply-stay 1000
      # A file of its own, made before the sender starts: the background job opens its output
      # only once it runs, so a file shared with the round before could still show that
      # round's reply to the wait below, and be emptied after it.
      reply="$work/reply.$signal"
      : >"$reply"
      # A job in the background of a script starts with Ctrl-C ignored; a terminal's is not.
      python3 "$here/peers.py" interruptible "${velmor[@]}" send --quiet-time 60 --timeout 60 \
        127.0.0.1 "$peer_port" request >>"$reply" 2>"$work/err" &
      sender=$!
      await "the reply's 1000 bytes" "$sender" has_bytes "$reply" 1000
      expect_eq "$(wc -c <"$reply")" 1000 "bytes of the reply written before SIG$signal"
      kill -s "$signal" "$sender"
      wait "$sender"
      status=$?
      expected=$((128 + $(kill -l "$signal")))
      expect_eq "$status" "$expected" "velmor send's status after SIG$signal"
      wait "$peer_pid"
    done
    ;;
  options)
    # Every setting the serving commands take reaches their service. The bounds are loose.
    # --session-limit: that many clients are served, the next waits for a place.
    start_server echo --session-limit 3
    grep -q "session limit 3" "$server_log" || fail "velmor echo does not say its session limit: $(cat "$server_log")"
    python3 "$here/peers.py" limit "$port" 3 || fail "velmor echo --session-limit 3"
    stop_server
    # --session-buffer and --keepalive, read from the service's socket of a client (Linux
    # reports twice the buffer set; a Windows program gets the system's keepalive times).
    for buffer in 4096 65536; do
      start_server echo --session-buffer "$buffer" --keepalive 30
      python3 "$here/peers.py" silent "$port" 120 >/dev/null &
      client=$!
      await "the session of a client in ss" "$client" session_in_ss "$port"
      sockets=$(ss -tnmo state established "( sport = :$port )" | tr -d '\n')
      received=$(sed -n 's/.*skmem:(r[0-9]*,rb\([0-9]*\),.*/\1/p' <<<"$sockets")
      expect_eq "$received" "$((2 * buffer))" "the receive buffer of a session of velmor echo --session-buffer $buffer"
      [[ "$sockets" == *"timer:(keepalive,"* ]] || fail "no keepalive on a session of velmor echo --keepalive 30: [$sockets]"
      if [[ "${velmor[-1]}" != *.exe ]]; then
        seconds=$(sed -n 's/.*timer:(keepalive,\([0-9]*\)sec.*/\1/p' <<<"$sockets")
        awk -v s="$seconds" 'BEGIN { exit !(s > 20 && s <= 30) }' || fail "keepalive after [$seconds] s, not 30: [$sockets]"
      fi
      kill "$client"; wait "$client" 2>/dev/null
      stop_server
    done
    start_server http --keepalive 0
    python3 "$here/peers.py" silent "$port" 120 >/dev/null &
    client=$!
    await "the session of a client in ss" "$client" session_in_ss "$port"
    [[ "$(ss -tno state established "( sport = :$port )")" == *keepalive* ]] && fail "keepalive on a session of velmor http --keepalive 0"
    kill "$client"; wait "$client" 2>/dev/null
    stop_server
    # --datagram-size: a datagram up to it comes whole, a longer one is cut to it (on Windows
    # it comes without data).
    start_server sink --datagram-size 8000
    python3 "$here/peers.py" datagram "$port" "$(python3 -c 'print("61" * 5000)')"
    python3 "$here/peers.py" datagram "$port" "$(python3 -c 'print("62" * 9000)')"
    await "the datagram of 5000 bytes" "$server_pid" sink_has ": aaaa"
    [[ "$(sink_line ": aaaa")" == "5000 bytes: aaaa"* ]] ||
      fail "a datagram of 5000 bytes with --datagram-size 8000: $(sink_line ": aaaa" | cut -c 1-60)"
    await_cut_datagram 8000 b "a datagram of 9000 bytes with --datagram-size 8000"
    stop_server
    # --inline: the same services with their callbacks on the poll thread.
    start_server echo --inline
    inline_threads=$(ls "/proc/$server_pid/task" 2>/dev/null | wc -l)
    grep -q ", inline;" "$server_log" || fail "velmor echo --inline does not say so: $(cat "$server_log")"
    run_velmor send 127.0.0.1 "$port" "inline echo"
    expect_eq "$out" "inline echo" "velmor echo --inline"
    stop_server
    start_server echo
    default_threads=$(ls "/proc/$server_pid/task" 2>/dev/null | wc -l)
    stop_server
    if [[ "${velmor[-1]}" != *.exe ]]; then
      expect_eq "$((default_threads - inline_threads))" 1 "threads of velmor echo less those of velmor echo --inline (no dispatcher)"
    fi
    start_server http --inline
    expect_eq "$(curl -sS --max-time 5 "http://127.0.0.1:$port/")" "velmor answered request 0000000001" "velmor http --inline"
    stop_server
    start_server sink --inline
    python3 "$here/peers.py" datagram "$port" 696e6c696e65
    await "the datagram's line" "$server_pid" sink_has ": inline"
    expect_eq "$(sink_line ": inline")" "6 bytes: inline" "velmor sink --inline"
    stop_server
    # --shared-port: a second service on the same port, each serving clients; one without the
    # flag is refused. Windows Sockets 1.1 shares no port: there the flag is refused.
    if [[ "${velmor[-1]}" == *.exe ]]; then
      run_velmor echo --port 0 --shared-port
      expect_eq "$status" 2 "velmor.exe echo --shared-port"
      [[ "$err" == *"shares no port"* ]] || fail "velmor.exe echo --shared-port says [$err]"
    else
      start_server echo --shared-port
      grep -q ", port shared;" "$server_log" || fail "velmor echo --shared-port does not say so: $(cat "$server_log")"
      first_pid=$server_pid first_log=$server_log first_out=$server_out
      "${velmor[@]}" echo --port "$port" --shared-port 2>"$work/second.log" &
      second_pid=$!
      await "the listening line of a second velmor echo --shared-port" "$second_pid" grep -q listening "$work/second.log"
      grep -q "listening on port $port " "$work/second.log" || fail "a second velmor echo --shared-port on port $port: $(cat "$work/second.log")"
      for i in $(seq 1 20); do
        run_velmor send 127.0.0.1 "$port" "shared $i"
        expect_eq "$out" "shared $i" "echo $i on the shared port"
      done
      run_velmor echo --port "$port"
      expect_eq "$status" 2 "velmor echo without --shared-port on a shared port"
      [[ "$err" == *"cannot listen on port $port: address already in use"* ]] || fail "the refusal says [$err]"
      server_pid=$second_pid server_log="$work/second.log" server_out=/dev/null
      stop_server
      server_pid=$first_pid server_log=$first_log server_out=$first_out
      stop_server
    fi
    ;;
  send)
    # The whole reply, until the peer ends its stream or the quiet time passes; what the peer
    # did when there was no reply. Each case: the peer's mode, the reply's size, the exit
    # status, and what standard error says (a pattern).
    while read -r mode size expected_status said; do
      [ -z "$mode" ] && continue
      if [[ "$mode" == *reset && "${velmor[-1]}" == *.exe ]]; then
        echo "SKIP: $mode: Wine's socket stack reads a reset as an orderly end"
        continue
      fi
      # Only a peer that keeps the connection open ends the reply by the quiet time; for the
      # others it is long, so that a send that waited for it instead of the peer's end shows.
      quiet=60
      [ "$mode" = reply-stay ] && quiet=5
      start_peer "$mode" "$size"
      started=$(date +%s)
      run_velmor send --timeout "$hang_bound_s" --quiet-time "$quiet" 127.0.0.1 "$peer_port" "request"
      took=$(( $(date +%s) - started ))
      wait "$peer_pid"
      expect_eq "$status" "$expected_status" "velmor send to a peer that does $mode $size"
      if [ "$said" = - ]; then
        expect_eq "$err" "" "standard error of velmor send to $mode $size"
      else
        [[ "$err" == *"$said"* ]] || fail "velmor send to $mode $size says [$err], expected [$said]"
      fi
      if [ "$size" -gt 0 ]; then
        python3 "$here/peers.py" pattern "$size" >"$work/expected"
        cmp -s "$work/out" "$work/expected" ||
          fail "velmor send to $mode $size printed $(wc -c <"$work/out") bytes, not the reply of $size"
      else
        expect_eq "$(wc -c <"$work/out")" 0 "bytes printed without a reply ($mode)"
      fi
      # A peer that ended its stream, or broke it off, ends the wait at once, not after the
      # quiet time.
      [ "$quiet" -eq 60 ] && [ "$took" -ge "$quiet" ] && fail "velmor send waited $took s after the peer ended"
    done <<'CASES'
reply-close  100000  0  -
reply-stay   100000  0  -
reply-close  1       0  -
reply-reset  30000   1  broke off: reset by the peer
close        0       1  no reply: closed by the peer
reset        0       1  no reply: reset by the peer
CASES
    # Nothing listens: a network failure.
    start_peer close 0
    closed_port=$peer_port
    kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null
    run_velmor send 127.0.0.1 "$closed_port" x
    expect_eq "$status" 1 "velmor send where nothing listens"
    [[ "$err" == *"refused"* ]] || fail "velmor send where nothing listens says [$err]"
    ;;
  activation)
    # systemd-socket-activate passes on the socket hand_socket.py made on a free port, and
    # starts the command once the first client connects.
    start_handed -- systemd-socket-activate "${velmor[@]}" echo
    expect_eq "$(exchange "$port" first)" first "echo through systemd-socket-activate, the first client"
    expect_eq "$(exchange "$port" second)" second "echo through systemd-socket-activate, the next client"
    await "echo's status line" "$server_pid" grep -q "echo: listening on port $port (handed in)" "$server_log"
    kill -USR1 "$server_pid"
    await "the counters after SIGUSR1" "$server_pid" has_counters_lines "$server_log" 1
    line=$(grep ": counters: " "$server_log" | tail -n 1)
    [[ "$line" == *"admitted 2, refused 0"* ]] || fail "echo's counters after two clients: [$line]"
    [[ "$line" == *"ended by the client 2,"* ]] || fail "echo's counters, two ends: [$line]"
    [[ "$line" == *"bytes read 11, posted 11, sent 11"* ]] || fail "echo's byte counts: [$line]"
    stop_server
    expect_eq "$(counters_lines "$server_log")" 2 "counters lines: on SIGUSR1, then at the end"

    start_handed -- systemd-socket-activate "${velmor[@]}" http
    reply=$(exchange "$port" $'GET / HTTP/1.0\r\n\r\n')
    [[ "$reply" == "HTTP/1.0 200 OK"* ]] || fail "http through systemd-socket-activate: [$reply]"
    stop_server
    grep -q "http: counters: sessions 0 now, 1 at most; admitted 1" "$server_log" ||
      fail "http's counters at its end: $(cat "$server_log")"

    # A datagram socket, handed without systemd-socket-activate (which would start the
    # command only once the first datagram came).
    start_handed --datagram -- "${velmor[@]}" sink
    await "sink's status line" "$server_pid" grep -q "sink: listening on port $port (handed in)" "$server_log"
    python3 "$here/peers.py" datagram "$port" "$(hex_of handed)"
    await "the datagram on standard output" "$server_pid" grep -q "handed" "$server_out"
    stop_server
    grep -q "sink: counters: datagrams read 1, dropped 0; bytes read 6" "$server_log" ||
      fail "sink's counters at its end: $(cat "$server_log")"

    # Refused: a socket of the wrong kind, --port beside a handed socket; and one meant for
    # another process is not the command's, which then needs its --port.
    for refusal in "--datagram|echo|not a listening IPv4 stream socket" \
                   "--datagram|http --port=0|takes --port or a socket handed in" \
                   "--other-pid|echo|needs --port"; do
      IFS='|' read -r option arguments message <<<"$refusal"
      # shellcheck disable=SC2086 # arguments is a word list on purpose
      python3 "$here/hand_socket.py" "$option" "$work/refused.port" "${velmor[@]}" $arguments \
        >/dev/null 2>"$work/refused.err"
      expect_eq "$?" 2 "velmor $arguments given hand_socket.py $option"
      grep -q "$message" "$work/refused.err" ||
        fail "velmor $arguments given hand_socket.py $option: $(cat "$work/refused.err")"
      rm -f "$work/refused.port"
    done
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
