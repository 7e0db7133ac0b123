#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Several real servers behind HAProxy on 127.0.0.1, against one server alone.

Starts N servers whose working directories share one bin/ (one key pair, as
the template unit sets them up) and HAProxy with contrib/haproxy.cfg turned
to loopback in front of them, then measures:
  * completed sessions per second (connect, key exchange, "exit", "OK") that
    the load generator gets from one server alone and through the balancer;
  * the aggregate rate of the real client's "test" when many clients run it
    at the same moment: 5 clients against one server alone (its five places)
    and 5 per instance through the balancer.

Prints a Markdown table; optionally writes the figures as JSON. Every process
it starts is stopped by its own pid, and every wait is bounded.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import end_to_end as e2e  # noqa: E402  (the process helpers of the main benchmark)

PLACES_PER_SERVER = 5
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIPPED_CONFIG = os.path.join(ROOT, "contrib", "haproxy.cfg")


def loopback_config(shipped, port, instance_ports):
    """The shipped configuration with its own global section (no chroot,
    user, daemon or syslog), every bind on 127.0.0.1:port and one server line
    per instance, (port, agent port), with the options of the shipped first
    server line, its check and agent on the agent port."""
    out = ["global", "\tmaxconn 1000"]
    in_global = servers_written = False
    for line in shipped.splitlines():
        words = line.split()
        keyword = words[0] if words else ""
        if line and not line[0].isspace() and not line.startswith("#"):
            in_global = keyword == "global"
        if in_global:
            continue
        if keyword == "bind":
            out.append("\tbind 127.0.0.1:%d" % port)
        elif keyword == "server":
            if not servers_written:
                out.extend("\tserver instance%d 127.0.0.1:%d %s" % (i + 1, p, with_agent_port(words[3:], a))
                           for i, (p, a) in enumerate(instance_ports))
                servers_written = True
        else:
            out.append(line)
    return "\n".join(out) + "\n"


def with_agent_port(options, agent_port):
    """The server options with the check's port and the agent's set to agent_port."""
    return " ".join(str(agent_port) if i > 0 and options[i - 1] in ("port", "agent-port") else word
                    for i, word in enumerate(options))


def start_instances(server_binary, root, count):
    """count servers in working directories of their own whose bin/ links to
    one shared directory. The first makes the pair; the others load it."""
    shared = os.path.join(root, "shared-bin")
    os.makedirs(shared)
    instances = []
    for i in range(count):
        workdir = os.path.join(root, "instance%d" % (i + 1))
        os.makedirs(workdir)
        os.symlink(shared, os.path.join(workdir, "bin"))
        port, agent_port = e2e.free_port(), e2e.free_port()
        with open(os.path.join(workdir, "socket.conf"), "w") as conf:
            conf.write("bind-ip = 127.0.0.1\nport = %d\nagent-port = %d\nper-source-startups = 0\n"
                       % (port, agent_port))
        server = e2e.Child([server_binary], workdir, os.path.join(workdir, "server.stderr"))
        instances.append((server, (port, agent_port)))
        server.await_listening(port, e2e.START_TIMEOUT)
    return instances


def start_balancer(haproxy, root, instance_ports):
    workdir = os.path.join(root, "balancer-%d" % len(instance_ports))
    os.makedirs(workdir)
    port = e2e.free_port()
    config = os.path.join(workdir, "haproxy.cfg")
    with open(SHIPPED_CONFIG) as shipped, open(config, "w") as out:
        out.write(loopback_config(shipped.read(), port, instance_ports))
    balancer = e2e.Child([haproxy, "-db", "-f", config], workdir, os.path.join(workdir, "haproxy.stderr"))
    deadline = time.monotonic() + 10
    while not e2e.listening_on(port):
        if time.monotonic() > deadline or balancer.process.poll() is not None:
            balancer.stop(signal.SIGKILL)
            e2e.fail("haproxy did not start; see %s" % os.path.join(workdir, "haproxy.stderr"))
        time.sleep(0.02)
    return balancer, port


def concurrent_tests(client_binary, root, port, clients, size, tag):
    """clients real clients in session at once, then each runs one "test" of
    size MB, all written at the same moment. Returns the figures."""
    children = []
    try:
        for i in range(clients):
            workdir = e2e.make_workdir(root, "%s-client%d" % (tag, i))
            children.append(e2e.Child([client_binary], workdir, os.path.join(workdir, "client.stderr")))
        for child in children:
            child.expect(r"Hostname: ", e2e.START_TIMEOUT)
            child.write("127.0.0.1\n%d\n" % port)
        for child in children:
            child.expect(r"Connected\n> ", e2e.START_TIMEOUT)
        start = time.monotonic()
        for child in children:
            child.write("test\n%g\n" % size)
        rates = []
        for child in children:
            rates.append(float(child.expect(r"Data rate: (\S+) MB/s\n", 120 + size).group(1)))
        wall = time.monotonic() - start
        for child in children:
            child.expect(r"> ", e2e.PROMPT_TIMEOUT)
            child.write("exit\n")
            child.expect(r"Socket closed\n", e2e.PROMPT_TIMEOUT)
    finally:
        for child in children:
            child.stop(signal.SIGTERM)
    return {"clients": clients, "size_mb": size, "wall_seconds": wall,
            "aggregate_mb_s": clients * size / wall, "client_rates_mb_s": rates}


def sessions_per_second(load_binary, port, clients, seconds, label):
    run = e2e.measure_key_exchanges(load_binary, port, clients, seconds)
    run["target"] = label
    return run


def print_report(report):
    print("Machine: %s" % report["machine"])
    print("Servers behind the balancer: %d, sharing one bin/; load average before and after: %.2f, %.2f" % (
        report["instances"], report["load_average_before"], report["load_average_after"]))
    print()
    print("| Sessions (connect, key exchange, exit) | clients at once | per second | failed |")
    print("|---|---:|---:|---:|")
    for run in report["sessions"]:
        print("| %s | %d | %.0f | %d |" % (run["target"], run["clients"], run["rate"], run["failures"]))
    print()
    print("| test of %g MB, all clients at once | clients | aggregate (MB/s) | per client, min-max (MB/s) "
          "| wall (s) |" % report["test_size_mb"])
    print("|---|---:|---:|---:|---:|")
    for run in report["tests"]:
        print("| %s | %d | %.0f | %.0f-%.0f | %.2f |" % (
            run["target"], run["clients"], run["aggregate_mb_s"], min(run["client_rates_mb_s"]),
            max(run["client_rates_mb_s"]), run["wall_seconds"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with server, client and bench/")
    parser.add_argument("--haproxy", default=shutil.which("haproxy") or "/usr/sbin/haproxy")
    parser.add_argument("--instances", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each sessions-per-second run")
    parser.add_argument("--size", type=float, default=200.0, help="size of each client's test in MB")
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    server_binary = os.path.join(build, "server", "server")
    client_binary = os.path.join(build, "client", "client")
    load_binary = os.path.join(build, "bench", "key_exchange_load")
    for binary in (server_binary, client_binary, load_binary, args.haproxy):
        if not os.access(binary, os.X_OK):
            e2e.fail("missing %s" % binary)

    report = {"machine": e2e.machine_description(), "instances": args.instances, "test_size_mb": args.size,
              "load_average_before": os.getloadavg()[0]}
    root = tempfile.mkdtemp(prefix="securesocket-balanced")
    instances, balancers = [], []
    try:
        instances = start_instances(server_binary, root, args.instances)
        alone = instances[0][1][0]
        # The same server alone behind a balancer of its own shows what the
        # extra hop costs; the full balancer shows what more servers give.
        balancers.append(start_balancer(args.haproxy, root, [instances[0][1]]))
        balancers.append(start_balancer(args.haproxy, root, [ports for _, ports in instances]))
        single, front = balancers[0][1], balancers[1][1]
        places = PLACES_PER_SERVER * args.instances
        print("Measuring sessions per second ...", file=sys.stderr)
        report["sessions"] = [
            sessions_per_second(load_binary, alone, PLACES_PER_SERVER, args.seconds, "one server alone"),
            sessions_per_second(load_binary, single, PLACES_PER_SERVER, args.seconds,
                                "one server behind the balancer"),
            sessions_per_second(load_binary, front, PLACES_PER_SERVER, args.seconds, "through the balancer"),
            sessions_per_second(load_binary, front, places, args.seconds, "through the balancer"),
            sessions_per_second(load_binary, front, 2 * places, args.seconds, "through the balancer"),
        ]
        print("Measuring tests at once ...", file=sys.stderr)
        report["tests"] = []
        for target, port, clients in (("one server alone", alone, PLACES_PER_SERVER),
                                      ("through the balancer", front, PLACES_PER_SERVER),
                                      ("through the balancer", front, places)):
            run = concurrent_tests(client_binary, root, port, clients, args.size, "%d-%d" % (port, clients))
            run["target"] = target
            report["tests"].append(run)
    finally:
        for balancer, _ in balancers:
            balancer.stop(signal.SIGTERM)
        for server, _ in instances:
            server.stop(signal.SIGINT)
        shutil.rmtree(root, ignore_errors=True)
    report["load_average_after"] = os.getloadavg()[0]
    print_report(report)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
