#!/bin/bash
# How long 64 vanished peers hold `velmor echo` with its defaults: 64 clients get one echo each,
# then every packet of their namespace is dropped (no end, no reset reaches the service), and a
# client from another namespace tries once a second until it is served. Prints the seconds from
# the drop to its echo. A measurement, not a test: it takes about two minutes.
#
# Three network namespaces of its own (needs root, unshare, nsenter, ip, nft, python3): the
# service at 10.200.27.1 (10.200.28.1 on the second link), the vanishing clients at 10.200.27.2,
# the newcomer at 10.200.28.2. Nothing leaves them; they go when the script ends.
#
# Usage: tests/reliability/vanished_peers.sh [BUILD_DIR] [BOUND_SECONDS]
#   BUILD_DIR      a built Linux tree (default: build/linux)
#   BOUND_SECONDS  how long the newcomer tries (default 300)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/linux}
bound=${2:-300}
velmor=$build/bin/velmor
for tool in unshare nsenter ip nft python3; do
    command -v "$tool" >/dev/null || { echo "vanished_peers: $tool is missing" >&2; exit 1; }
done

holders=()
cleanup() { for pid in "${holders[@]}"; do kill -9 "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# A namespace held by a sleeping child; its pid on standard output.
new_namespace() {
    unshare -n sleep 3600 &
    local pid=$!
    for _ in $(seq 100); do
        [ "$(cat /proc/$pid/comm 2>/dev/null)" = sleep ] &&
            [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
        sleep 0.05
    done
    holders+=("$pid")
    NS=$pid
}
inside() { local pid=$1; shift; nsenter -t "$pid" -n "$@"; }

new_namespace; server=$NS
new_namespace; vanishing=$NS
new_namespace; newcomer=$NS
inside "$server" ip link set lo up
inside "$server" ip link add velmor-a type veth peer name velmor-v netns "$vanishing"
inside "$server" ip link add velmor-b type veth peer name velmor-n netns "$newcomer"
inside "$server" ip addr add 10.200.27.1/24 dev velmor-a
inside "$server" ip addr add 10.200.28.1/24 dev velmor-b
inside "$server" ip link set velmor-a up
inside "$server" ip link set velmor-b up
inside "$vanishing" ip addr add 10.200.27.2/24 dev velmor-v
inside "$vanishing" ip link set velmor-v up
inside "$newcomer" ip addr add 10.200.28.2/24 dev velmor-n
inside "$newcomer" ip link set velmor-n up

# The namespace is the script's own: nothing else listens there.
port=7000
# Started straight, not through a shell function, so that $! is the service's own pid (nsenter
# runs it in its own place) and the clean-up ends it.
status_log=$(mktemp)
nsenter -t "$server" -n "$velmor" echo --port $port >/dev/null 2>"$status_log" &
service_pid=$!
holders+=("$service_pid")
# Until the service says it listens (a minute at most, for a start that hung).
for _ in $(seq 600); do
    grep -q "listening on port" "$status_log" && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$status_log"; echo "vanished_peers: velmor echo ended" >&2; exit 1; }
    sleep 0.1
done
grep -q "listening on port" "$status_log" || { echo "vanished_peers: velmor echo never listened" >&2; exit 1; }
rm -f "$status_log"

# 64 clients, one echo each, then silent: they hold their sessions until killed.
nsenter -t "$vanishing" -n python3 - 10.200.27.1 $port <<'EOF' &
import socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
held = []
for i in range(64):
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(b"hello %d" % i)
    want = len(b"hello %d" % i)
    got = b""
    while len(got) < want:
        got += s.recv(64)
    held.append(s)
print("vanished_peers: 64 clients got their echo", flush=True)
time.sleep(3600)
EOF
holders+=("$!")
for _ in $(seq 100); do
    [ "$(inside "$server" sh -c "ss -Htn state established '( sport = :$port )' | wc -l")" -ge 64 ] && break
    sleep 0.1
done
sleep 1

inside "$vanishing" nft 'add table inet vanish;
    add chain inet vanish in { type filter hook input priority 0; policy drop; };
    add chain inet vanish out { type filter hook output priority 0; policy drop; }'
echo "vanished_peers: every packet of the 64 clients is dropped from now on"

inside "$newcomer" python3 - 10.200.28.1 $port "$bound" <<'EOF'
import socket, sys, time
host, port, bound = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
start = time.monotonic()
while time.monotonic() - start < bound:
    try:
        s = socket.create_connection((host, port), timeout=2)
        s.settimeout(1)
        s.sendall(b"newcomer")
        if s.recv(64) == b"newcomer":
            print("vanished_peers: a new client was served %.1f s after the 64 vanished"
                  % (time.monotonic() - start))
            sys.exit(0)
    except OSError:
        pass
    time.sleep(1)
print("vanished_peers: no new client served within %.0f s" % bound)
sys.exit(1)
EOF
