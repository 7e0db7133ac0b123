#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints COUNT (default 1) distinct TCP ports on 127.0.0.1 that nothing holds now.

They are drawn below the kernel's ephemeral range, where outgoing connections take their
source ports, so that no other test's client takes one between this and the bind, and none
is one that a running test process of the C++ kit has reserved. With --offset N, the port
N above each one is free too, for a program that also binds that one (a server instance's
agent port, which the template unit sets 1000 above its port)."""
import argparse
import fcntl
import os
import random
import socket
import sys


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as text:
            low, high = (int(field) for field in text.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def binds(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# The kit's processes hold a lock on each reserved port's byte of this file for as long
# as they run. This script ends at once, so it only looks: a lock it could take is one
# that nobody holds, and it goes with the script.
RESERVATIONS = "/tmp/securesocket-test-ports.lock"


def reserved_by_others(port):
    try:
        fd = os.open(RESERVATIONS, os.O_RDWR | os.O_CREAT, 0o666)
    except OSError:
        return False
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def usable(port):
    return binds(port) and not reserved_by_others(port)


def free_ports(count, offset):
    low, high = ephemeral_range()
    first, last = (10000, low - 1) if low - 10000 >= 2000 + offset else (high + 1, 65535)
    last -= offset
    chosen = []
    for _ in range(1000):
        if len(chosen) == count:
            break
        port = random.randint(first, last)
        taken = {p + shift for p in chosen for shift in {0, offset}}
        if {port, port + offset} & taken:
            continue
        if usable(port) and (offset == 0 or usable(port + offset)):
            chosen.append(port)
    if len(chosen) < count:
        sys.exit("no free port")
    return chosen


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("count", nargs="?", type=int, default=1)
    arguments.add_argument("--offset", type=int, default=0)
    given = arguments.parse_args()
    print("\n".join(str(port) for port in free_ports(given.count, given.offset)))
