#!/usr/bin/env python3
"""Hands a socket to a command as a supervisor does (systemd's protocol): binds a socket on
127.0.0.1 and a free port, writes the port to PORT_FILE, puts the socket at descriptor 3, sets
LISTEN_FDS=1 and LISTEN_PID to this process (which the command then is), and runs COMMAND in
its place.

usage: hand_socket.py [--datagram] [--other-pid] PORT_FILE COMMAND...
  --datagram   a bound datagram socket instead of a listening stream socket
  --other-pid  LISTEN_PID names another process (the parent): the socket is not the command's
"""
import os
import socket
import sys


def main(argv):
    kind = socket.SOCK_STREAM
    other_pid = False
    while argv and argv[0].startswith("--"):
        option = argv.pop(0)
        if option == "--datagram":
            kind = socket.SOCK_DGRAM
        elif option == "--other-pid":
            other_pid = True
        else:
            sys.exit(f"hand_socket.py: unknown option {option}")
    if len(argv) < 2:
        sys.exit(__doc__)
    port_file, command = argv[0], argv[1:]
    handed = socket.socket(socket.AF_INET, kind)
    handed.bind(("127.0.0.1", 0))
    if kind == socket.SOCK_STREAM:
        handed.listen(16)
    with open(port_file + ".part", "w") as out:
        out.write(f"{handed.getsockname()[1]}\n")
    os.rename(port_file + ".part", port_file)
    if handed.fileno() != 3:
        os.dup2(handed.fileno(), 3)
    # The socket's own descriptor closes at exec; descriptor 3 must not (dup2 onto itself, when
    # the socket is 3 already, leaves that as it was).
    os.set_inheritable(3, True)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getppid() if other_pid else os.getpid())
    os.execvp(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])
