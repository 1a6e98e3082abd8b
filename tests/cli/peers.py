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
"""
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
    else:
        sys.exit("peers.py: unknown command %s" % command)


if __name__ == "__main__":
    main()
