#!/usr/bin/env python3
"""Peers of the velmor command for its tests, on loopback.

  peers.py server MODE [BYTES]   a stream server on a free port of 127.0.0.1 for one client:
                                 prints the port, reads the client's request, then
                                   reply-close   answers BYTES bytes, then ends its stream
                                   reply-stay    answers BYTES bytes and keeps the connection
                                                 open until the client ends it
                                   reply-reset   answers BYTES bytes, then resets
                                   close         ends its stream without a reply
                                   reset         resets without a reply
                                 The reply is the bytes of pattern(BYTES).
  peers.py pattern BYTES         writes pattern(BYTES) to standard output
  peers.py datagram PORT HEX     sends one datagram of the bytes HEX to 127.0.0.1:PORT
  peers.py request PORT HEX      sends the bytes HEX on a stream to 127.0.0.1:PORT, ends its
                                 side, prints the whole answer
  peers.py silent PORT SECONDS   connects to 127.0.0.1:PORT and sends nothing; prints
                                 "closed SECONDS BYTES" when the server ends the connection
                                 within SECONDS, else "open SECONDS BYTES"
  peers.py interruptible CMD...  runs CMD with SIGINT at its default, as a terminal starts it
                                 (a script's background job starts with it ignored)
  peers.py limit PORT LIMIT      against an echo service whose session limit is LIMIT: LIMIT
                                 clients are echoed, one more is not while they stay, and is
                                 once one of them has left; prints what failed, exits 1 then
"""
import os
import signal
import socket
import struct
import sys
import time


def pattern(size):
    # A line-numbered text, so that a hole or a repeat shows where it is.
    out = bytearray()
    line = 0
    while len(out) < size:
        out += b"line %08d of the reply\n" % line
        line += 1
    return bytes(out[:size])


def serve(mode, size):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    client.settimeout(30)
    client.recv(65536)
    if mode.startswith("reply"):
        client.sendall(pattern(size))
    if mode.endswith("reset"):
        # A close with a zero linger time sends a reset instead of the end of the stream.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if mode.startswith("reply"):
            time.sleep(0.3)   # the reply reaches the client before the reset
    elif mode == "reply-stay":
        while client.recv(65536):
            pass
    client.close()


def request(port, payload):
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    connection.sendall(payload)
    connection.shutdown(socket.SHUT_WR)
    answer = bytearray()
    while True:
        block = connection.recv(65536)
        if not block:
            break
        answer += block
    sys.stdout.buffer.write(bytes(answer))


def silent(port, limit):
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    started = time.monotonic()
    received = 0
    while True:
        left = limit - (time.monotonic() - started)
        if left <= 0:
            print("open %.2f %d" % (time.monotonic() - started, received))
            return
        connection.settimeout(left)
        try:
            block = connection.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            block = b""
        if not block:
            print("closed %.2f %d" % (time.monotonic() - started, received))
            return
        received += len(block)


def echoed(connection, text, wait):
    """Whether `text` comes back on the connection within `wait` seconds."""
    connection.settimeout(wait)
    back = b""
    try:
        while len(back) < len(text):
            block = connection.recv(65536)
            if not block:
                return False
            back += block
    except socket.timeout:
        return False
    return back == text


def session_limit(port, limit):
    admitted = []
    for number in range(limit):
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        connection.sendall(b"client %d\n" % number)
        if not echoed(connection, b"client %d\n" % number, 10):
            sys.exit("client %d of %d was not echoed" % (number + 1, limit))
        admitted.append(connection)
    # The kernel completes the connect; the service does not take the client in while the
    # limit is held, so nothing comes back. How long to look is a judgement: a second is long
    # for an echo over loopback.
    waiting = socket.create_connection(("127.0.0.1", port), timeout=10)
    waiting.sendall(b"one more\n")
    if echoed(waiting, b"one more\n", 1):
        sys.exit("the client past the limit of %d was echoed while the others stayed" % limit)
    admitted.pop(0).close()
    if not echoed(waiting, b"one more\n", 10):
        sys.exit("the client past the limit was not echoed once a place was free")
    print("the limit of %d held, and the next client came in once a place was free" % limit)


def main():
    command = sys.argv[1]
    if command == "server":
        serve(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    elif command == "pattern":
        sys.stdout.buffer.write(pattern(int(sys.argv[2])))
    elif command == "datagram":
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.sendto(bytes.fromhex(sys.argv[3]), ("127.0.0.1", int(sys.argv[2])))
    elif command == "request":
        request(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    elif command == "silent":
        silent(int(sys.argv[2]), float(sys.argv[3]))
    elif command == "interruptible":
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.execvp(sys.argv[2], sys.argv[2:])
    elif command == "limit":
        session_limit(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit("peers.py: unknown command %s" % command)


if __name__ == "__main__":
    main()
