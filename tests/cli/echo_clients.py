#!/usr/bin/env python3
"""Two clients of `velmor echo` at once, on loopback.

A slow reader sends 200 KB and reads its echo 1 KB every 20 ms, keeping its sending side open
throughout; meanwhile a second client sends a short ping every 50 ms and times each echo. The
service's single dispatcher serves both, so a dispatcher held up by the slow reader shows in
the ping times, and an echo that gives up on part of a block shows as a hole or a cut in the
slow reader's stream.

With --half-close the slow reader closes its sending side once all of it is sent: its session
then ends, and it still gets the echo of every block, then the close.

--total, --read and --pause-ms set how much the slow reader sends and how it reads (--pause-ms
0: at full speed).

Passes when the slow reader got all of what it sent, byte for byte and in order, and the pings
came back within the bound: the median ping, since a dispatcher held up by the slow reader
holds up most pings by a slow block's time each, while a loaded machine delays a few now and
then. Prints what it measured either way.

usage: echo_clients.py PORT [--ping-bound-ms MS] [--half-close] [--total BYTES]
                       [--read BYTES] [--pause-ms MS]
"""
import argparse
import random
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
SLOW_TOTAL = 200 * 1024
SLOW_READ = 1024
SLOW_PAUSE = 0.020
PING_EVERY = 0.050
# An open connection that brings nothing for this long, before all of the echo came, is the
# fault the test is after: a session left open after a part of its echo was dropped. Long
# enough that a loaded machine's pauses never reach it.
STALL_LIMIT = 20.0
RUN_LIMIT = 60.0


def connect(port):
    connection = socket.create_connection((HOST, port), timeout=STALL_LIMIT)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


class SlowReader:
    def __init__(self, port, half_close, total, read_size, pause):
        self.half_close = half_close
        self.total = total
        self.read_size = read_size
        self.pause = pause
        self.sent = random.Random(20240917).randbytes(total)
        self.received = bytearray()
        self.ending = None  # "all", "end of stream", "reset", or a fault
        self.done = threading.Event()
        self.connection = connect(port)
        # A short time-out lets the reader notice a stall; the sender retries on it.
        self.connection.settimeout(0.5)

    def send(self):
        view = memoryview(self.sent)
        deadline = time.monotonic() + RUN_LIMIT
        while view and not self.done.is_set() and time.monotonic() < deadline:
            try:
                count = self.connection.send(view[:16384])
                view = view[count:]
            except socket.timeout:
                continue
            except OSError:
                return  # the service closed the session: the reader sees how
        if not view and self.half_close:
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def read(self):
        last_progress = time.monotonic()
        deadline = last_progress + RUN_LIMIT
        try:
            while True:
                now = time.monotonic()
                if len(self.received) == self.total:
                    self.ending = "all"
                    if self.half_close:
                        self.ending = self.read_end()
                    return
                if now - last_progress > STALL_LIMIT:
                    self.ending = "left open: nothing for %.0f s" % STALL_LIMIT
                    return
                if now > deadline:
                    self.ending = "left open: still reading after %.0f s" % RUN_LIMIT
                    return
                if self.pause:
                    time.sleep(self.pause)
                try:
                    chunk = self.connection.recv(self.read_size)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    self.ending = "reset"
                    return
                if not chunk:
                    self.ending = "end of stream"
                    return
                self.received += chunk
                last_progress = time.monotonic()
        finally:
            self.done.set()

    def read_end(self):
        """After the whole echo, a half-closed client's session ends: the close comes next."""
        try:
            self.connection.settimeout(STALL_LIMIT)
            extra = self.connection.recv(1)
        except OSError:
            return "no close within %.0f s after the echo" % STALL_LIMIT
        return "all, then the close" if not extra else "more bytes than it sent"

    def run(self):
        sender = threading.Thread(target=self.send, daemon=True)
        sender.start()
        self.read()
        sender.join(timeout=5)
        self.connection.close()

    def fault(self):
        """What is wrong with what the reader got, or None."""
        got = bytes(self.received)
        if len(got) > self.total:
            return "got %d bytes, more than the %d it sent" % (len(got), self.total)
        if got != self.sent[: len(got)]:
            first = next(i for i in range(len(got)) if got[i] != self.sent[i])
            return "the echo differs from what was sent at byte %d of %d" % (first, len(got))
        expected = "all, then the close" if self.half_close else "all"
        if self.ending != expected:
            return "got %d of %d bytes, then %s" % (len(got), self.total, self.ending)
        return None


def ping_once(connection, number):
    """Round-trip time of one ping in seconds, or None if its echo did not come back."""
    message = b"ping %d\n" % number
    started = time.monotonic()
    connection.sendall(message)
    echoed = b""
    while len(echoed) < len(message):
        try:
            chunk = connection.recv(len(message) - len(echoed))
        except OSError:
            return None
        if not chunk:
            return None
        echoed += chunk
    if echoed != message:
        return None
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--ping-bound-ms", type=float, default=500.0)
    parser.add_argument("--half-close", action="store_true")
    parser.add_argument("--total", type=int, default=SLOW_TOTAL)
    parser.add_argument("--read", type=int, default=SLOW_READ)
    parser.add_argument("--pause-ms", type=float, default=SLOW_PAUSE * 1000)
    arguments = parser.parse_args()

    pinger = connect(arguments.port)
    # The ping session exists before the slow reader floods the service.
    if ping_once(pinger, 0) is None:
        print("FAIL: the first ping got no echo")
        return 1

    slow = SlowReader(arguments.port, arguments.half_close, arguments.total, arguments.read,
                      arguments.pause_ms / 1000)
    reading = threading.Thread(target=slow.run, daemon=True)
    started = time.monotonic()
    reading.start()
    times = []
    lost = 0
    number = 1
    while not slow.done.is_set() and time.monotonic() - started < RUN_LIMIT + 5:
        round_trip = ping_once(pinger, number)
        if round_trip is None:
            lost += 1
            break
        times.append(round_trip)
        number += 1
        time.sleep(PING_EVERY)
    reading.join(timeout=STALL_LIMIT)
    # The service still serves a client after the slow one went.
    after = ping_once(pinger, number)
    pinger.close()

    slowest = max(times) * 1000 if times else float("nan")
    median = sorted(times)[len(times) // 2] * 1000 if times else float("nan")
    print("slow reader%s: got %d of %d bytes, then %s (%.1f s)"
          % (" (half-closed)" if arguments.half_close else "", len(slow.received), slow.total,
             slow.ending, time.monotonic() - started))
    print("pings meanwhile: %d answered, slowest %.1f ms, median %.1f ms"
          % (len(times), slowest, median))

    failures = []
    fault = slow.fault()
    if fault:
        failures.append("slow reader: " + fault)
    if lost:
        failures.append("a ping got no echo while the slow reader was served")
    if not times:
        failures.append("no ping was answered while the slow reader was served")
    elif median > arguments.ping_bound_ms:
        failures.append("median ping %.1f ms, over %.0f ms" % (median, arguments.ping_bound_ms))
    if after is None:
        failures.append("no echo for a ping after the slow reader was done")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
