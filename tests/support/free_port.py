#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints COUNT (default 1) distinct TCP ports on 127.0.0.1 that nothing holds now.

They are drawn below the kernel's ephemeral range, where outgoing connections take their
source ports, so that no other test's client takes one between this and the bind."""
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


def free_ports(count):
    low, high = ephemeral_range()
    first, last = (10000, low - 1) if low - 10000 >= 2000 else (high + 1, 65535)
    chosen = []
    for _ in range(1000):
        if len(chosen) == count:
            break
        port = random.randint(first, last)
        if port not in chosen and binds(port):
            chosen.append(port)
    if len(chosen) < count:
        sys.exit("no free port")
    return chosen


if __name__ == "__main__":
    print("\n".join(str(port) for port in free_ports(int(sys.argv[1]) if len(sys.argv) > 1 else 1)))
