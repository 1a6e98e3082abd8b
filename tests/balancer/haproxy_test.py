#!/usr/bin/env python3
"""haproxy (examples/haproxy.cfg) before three `velmor echo` processes, on loopback.

1. Thirty clients connect through the balancer at once and each gets its echo: the
   established connections at each service's port show every service got some of them.
2. Nine clients stream through the balancer (each sends random blocks and checks its echo as
   it goes) while one service is stopped (SIGTERM). The clients of that service see their
   stream end, having received a prefix of what they sent; every other client streams on and
   gets all of its bytes back, in order. As many clients end as the stopped service held.
3. The balancer's health checks mark the stopped service DOWN, and twenty new clients are all
   served by the other two.

Exits 0 when all of it holds, 77 when haproxy is not installed, 1 otherwise; prints what it saw.

usage: haproxy_test.py VELMOR CONFIG
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
# Only a hang: every wait follows what it waits for, and a loaded machine may take long.
BOUND = 60.0


def free_low_port():
    """A port below the ephemeral range that is free now, for the balancer's own front, which
    cannot say what port 0 gave it: no outgoing connection takes such a port meanwhile."""
    chooser = random.Random()
    for _ in range(1000):
        port = chooser.randrange(20000, 32768)
        with socket.socket() as probe:
            try:
                probe.bind((HOST, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port from 20000 to 32767")


def wait_for(condition, bound=BOUND, every=0.05):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(every)
    return condition()


def established_at(port):
    """The connections established with a service's port, on its side."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def server_status(stats_path):
    """The balancer's view: {server name: status}."""
    with socket.socket(socket.AF_UNIX) as stats:
        stats.settimeout(5)
        stats.connect(stats_path)
        stats.sendall(b"show stat\n")
        data = b""
        while True:
            part = stats.recv(65536)
            if not part:
                break
            data += part
    status = {}
    for line in data.decode().splitlines():
        fields = line.split(",")
        if len(fields) > 17 and fields[0] == "velmor_echo" and fields[1] != "BACKEND":
            status[fields[1]] = fields[17]
    return status


def echo_once(port, text):
    with socket.create_connection((HOST, port), timeout=BOUND) as client:
        client.sendall(text)
        got = b""
        while len(got) < len(text):
            part = client.recv(65536)
            if not part:
                break
            got += part
        return got


class Streamer:
    """Sends random blocks and reads their echo, until told to stop or the stream ends."""

    def __init__(self, port, seed):
        self.connection = socket.create_connection((HOST, port), timeout=BOUND)
        self.connection.settimeout(BOUND)
        self.random = random.Random(seed)
        self.sent = bytearray()
        self.received = bytearray()
        self.ending = None  # "all", "end of stream", "reset", "wrong bytes", "stalled"
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        try:
            while not self.stop.is_set():
                block = self.random.randbytes(self.random.randint(1, 8192))
                self.connection.sendall(block)
                self.sent += block
                while len(self.received) < len(self.sent):
                    part = self.connection.recv(65536)
                    if not part:
                        self.ending = "end of stream"
                        return
                    self.received += part
                if self.received != self.sent:
                    self.ending = "wrong bytes"
                    return
                time.sleep(0.002)
            self.ending = "all"
        except ConnectionResetError:
            self.ending = "reset"
        except BrokenPipeError:
            self.ending = "reset"
        except socket.timeout:
            self.ending = "stalled"
        finally:
            self.connection.close()

    def intact_prefix(self):
        return self.sent[:len(self.received)] == self.received


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 1
    velmor, config = sys.argv[1], sys.argv[2]
    if not shutil.which("haproxy"):
        print("haproxy_test: haproxy is not installed (scripts/install-deps.sh)")
        return 77
    work = tempfile.mkdtemp(prefix="velmor-haproxy-")
    stats_path = os.path.join(work, "stats.sock")
    front = free_low_port()
    echo_ports = []
    processes = []
    failures = []

    def check(condition, what):
        print(("ok: " if condition else "FAILED: ") + what)
        if not condition:
            failures.append(what)
        return condition

    try:
        echoes = []
        for _ in range(3):
            # A free port, which the service names in its status line.
            echo = subprocess.Popen([velmor, "echo", "--port", "0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            processes.append(echo)
            echoes.append(echo)
            line = echo.stdout.readline()
            listening = re.search(r"listening on port (\d+)", line)
            if not listening:
                check(False, f"velmor echo started: {line.strip()}")
                return 1
            echo_ports.append(int(listening.group(1)))
        environment = dict(os.environ, VELMOR_FRONT=f"{HOST}:{front}",
                           VELMOR_HAPROXY_STATS=stats_path,
                           **{f"VELMOR_ECHO{i + 1}": f"{HOST}:{port}"
                              for i, port in enumerate(echo_ports)})
        balancer = subprocess.Popen(["haproxy", "-db", "-f", config], env=environment,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
        processes.append(balancer)
        names = ["echo1", "echo2", "echo3"]

        def status():
            try:
                return server_status(stats_path)
            except OSError:
                return {}

        if not check(wait_for(lambda: all(status().get(n) == "UP" for n in names)),
                     "the balancer sees all three services UP"):
            return 1

        # 1. Spread.
        clients = []
        for i in range(30):
            client = socket.create_connection((HOST, front), timeout=BOUND)
            text = f"client {i}\n".encode()
            client.sendall(text)
            got = b""
            while len(got) < len(text):
                part = client.recv(4096)
                if not part:
                    break
                got += part
            if got != text:
                check(False, f"client {i} got its echo")
            clients.append(client)
        counts = [established_at(port) for port in echo_ports]
        print(f"spread of 30 held clients over the three services: {counts}")
        check(sum(counts) == 30 and all(count > 0 for count in counts),
              "every service got clients")
        for client in clients:
            client.close()
        wait_for(lambda: sum(established_at(port) for port in echo_ports) == 0)

        # 2. One service stops under streaming clients.
        streamers = [Streamer(front, seed) for seed in range(9)]
        for streamer in streamers:
            streamer.thread.start()
        # Each streamer is through to its service and has had an echo back.
        check(wait_for(lambda: sum(established_at(port) for port in echo_ports) == len(streamers)
                       and all(s.received or s.ending for s in streamers)),
              "every streamer is connected and has had an echo")
        # The balancer's health checks connect to the services too: the streamers' share is
        # read from one look at all three that adds up to the streamers alone.
        spread = []

        def streamers_alone():
            spread[:] = [established_at(port) for port in echo_ports]
            return sum(spread) == len(streamers)

        check(wait_for(streamers_alone), "a look at the services that holds the streamers alone")
        held_by_stopped = spread[0]
        print(f"streaming clients per service before the stop: {spread}")
        echoes[0].send_signal(signal.SIGTERM)
        check(echoes[0].wait(timeout=BOUND) == 0, "the stopped service exited 0")
        # The stopped service's streamers see their end; the others stream on meanwhile.
        wait_for(lambda: sum(s.ending is not None for s in streamers) >= held_by_stopped)
        for streamer in streamers:
            streamer.stop.set()
        for streamer in streamers:
            streamer.thread.join(BOUND)
        ended = [s for s in streamers if s.ending != "all"]
        untouched = [s for s in streamers if s.ending == "all"]
        print("streamers: " + ", ".join(f"{s.ending} ({len(s.received)} of {len(s.sent)} bytes)"
                                        for s in streamers))
        check(len(ended) == held_by_stopped,
              f"as many streams ended ({len(ended)}) as the stopped service held "
              f"({held_by_stopped})")
        check(all(s.ending in ("end of stream", "reset") and s.intact_prefix() for s in ended),
              "an ended stream got a prefix of what it sent")
        check(all(s.received == s.sent and len(s.sent) > 0 for s in untouched),
              "every other stream got all of its bytes back, in order")

        # 3. Out of the rotation.
        check(wait_for(lambda: status().get("echo1") == "DOWN"),
              "the balancer takes the stopped service out (DOWN)")
        texts = [f"after the stop {i}\n".encode() for i in range(20)]
        served = sum(echo_once(front, text) == text for text in texts)
        check(served == 20, f"{served} of 20 new clients served by the other two")
    finally:
        for process in processes:
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("haproxy_test: " + ("passed" if not failures else f"{len(failures)} failed"))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
