#!/usr/bin/env python3
"""Print a loopback port for a server about to start, and note it as taken.

    free_port.py LIST OWNER LOW HIGH [GIVEN [ENV]]

A port is bound on its own and released before the server starts, so the
kernel, or another script choosing at the same moment, may hand the same one
out twice. Every port handed out is therefore noted in LIST ("port owner" per
line, kept under a lock) together with the folder OWNER that uses it, and not
handed out again while that folder exists: a server that is down for a restart
keeps its port, and a folder that is gone frees its ports. GIVEN (a file of
ports this owner took before, one a line, appended to) and ENV (a file whose
"127.0.0.1:N" and "_PORT=N" are taken) add ports that count as handed out.

The port is in LOW..HIGH-1 and below the kernel's range of ephemeral ports,
whose ports any outgoing connection on a busy machine may take between this
check and the server's bind; with no room there, the kernel's choice.
"""
import fcntl
import os
import random
import re
import socket
import sys


def can_bind(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def main(argv):
    if len(argv) < 5:
        sys.exit("usage: free_port.py LIST OWNER LOW HIGH [GIVEN [ENV]]")
    list_path, owner, low, high = argv[1], os.path.realpath(argv[2]), int(argv[3]), int(argv[4])
    given_path = argv[5] if len(argv) > 5 else ""
    env_path = argv[6] if len(argv) > 6 else ""
    given = set()
    if given_path:
        try:
            given.update(open(given_path).read().split())
        except FileNotFoundError:
            pass
    if env_path:
        try:
            given.update(re.findall(r"(?:127\.0\.0\.1:|_PORT=)(\d+)", open(env_path).read()))
        except FileNotFoundError:
            pass
    try:
        high = min(high, int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0]))
    except (OSError, ValueError, IndexError):
        pass
    os.makedirs(os.path.dirname(list_path) or ".", exist_ok=True)
    with open(list_path, "a+") as shared:
        fcntl.flock(shared, fcntl.LOCK_EX)
        shared.seek(0)
        kept = []
        for line in shared.read().splitlines():
            fields = line.split(" ", 1)
            if len(fields) == 2 and os.path.isdir(fields[1]):
                kept.append(line)
                given.add(fields[0])
        rng = random.SystemRandom()
        for _ in range(1000):
            if high > low + 100:
                port = str(rng.randrange(low, high))
            else:
                s = socket.socket()
                s.bind(("127.0.0.1", 0))
                port = str(s.getsockname()[1])
                s.close()
            if port not in given and can_bind(int(port)):
                break
        else:
            sys.exit("no free port in %d-%d" % (low, high - 1))
        kept.append(port + " " + owner)
        shared.seek(0)
        shared.truncate()
        shared.write("\n".join(kept) + "\n")
    if given_path:
        with open(given_path, "a") as f:
            f.write(port + "\n")
    print(port)


if __name__ == "__main__":
    main(sys.argv)
