#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Clients failed while HAProxy reloads and while its instances restart.

Starts N servers that share one bin/ and HAProxy with contrib/haproxy.cfg
turned to loopback in front of them (as balanced.py does), runs the load
generator through the balancer (connect, key exchange, "exit", "OK", over
and over), and in the middle of a run either reloads HAProxy (a new process
with -sf) or restarts every instance in turn with a signal (SIGTERM, as the
units send it now, or SIGINT, as they did with KillSignal=SIGINT), each one
started again on its ports and given a few seconds to be taken again before
the next. Prints a Markdown table of the sessions completed and failed in
each run. Every process it starts is stopped by its own pid, and every wait
is bounded.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import balanced  # noqa: E402
import end_to_end as e2e  # noqa: E402

# The balancer asks each agent every second and wants two health checks, 2 s
# apart, to take an instance that it marked down.
TAKEN_AGAIN_SECONDS = 5
STOP_TIMEOUT = 60


def restart_instance(server_binary, instance):
    """Stops the server with its signal and starts it again in its directory."""
    server, ports, workdir, stop_signal = instance
    server.process.send_signal(stop_signal)
    server.process.wait(timeout=STOP_TIMEOUT)
    server.stop()
    again = e2e.Child([server_binary], workdir, os.path.join(workdir, "server.stderr"))
    again.await_listening(ports[0], e2e.START_TIMEOUT)
    return again


def run_with(load_binary, front, clients, seconds, event):
    """The load for seconds, with event run after the first second."""
    argv = [load_binary, str(front), str(clients), str(seconds)]
    load = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.0)
    event()
    out, _ = load.communicate(timeout=seconds + 60)
    return json.loads(out.decode().strip().splitlines()[-1])


def measure(args, build, root, label, stop_signal, event_kind):
    server_binary = os.path.join(build, "server", "server")
    load_binary = os.path.join(build, "bench", "key_exchange_load")
    started = balanced.start_instances(server_binary, root, args.instances)
    instances = [[server, ports, os.path.join(root, "instance%d" % (i + 1)), stop_signal]
                 for i, (server, ports) in enumerate(started)]
    balancer, front = balanced.start_balancer(args.haproxy, root, [ports for _, ports in started])
    retired = []
    try:
        time.sleep(3)  # every agent asked and every instance up

        def reload():
            config = os.path.join(root, "balancer-%d" % args.instances, "haproxy.cfg")
            retired.append(balancer)
            new = e2e.Child([args.haproxy, "-db", "-f", config, "-sf", str(balancer.pid)],
                            os.path.dirname(config), os.path.join(os.path.dirname(config), "new.stderr"))
            retired.append(new)

        def roll():
            for instance in instances:
                instance[0] = restart_instance(server_binary, instance)
                time.sleep(TAKEN_AGAIN_SECONDS)

        event = reload if event_kind == "reload" else roll
        seconds = args.seconds if event_kind == "reload" else args.instances * (TAKEN_AGAIN_SECONDS + 3) + 2
        result = run_with(load_binary, front, args.clients, seconds, event)
    finally:
        for instance in instances:
            instance[0].stop(signal.SIGKILL)
        for process in [balancer] + retired:
            process.stop(signal.SIGKILL)
    result["run"] = label
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with server/ and bench/")
    parser.add_argument("--haproxy", default=shutil.which("haproxy") or "/usr/sbin/haproxy")
    parser.add_argument("--instances", type=int, default=3)
    parser.add_argument("--clients", type=int, default=30, help="load generator threads at once")
    parser.add_argument("--seconds", type=float, default=8.0, help="length of the reload's run")
    parser.add_argument("--signal", choices=["SIGTERM", "SIGINT"], default="SIGTERM",
                        help="the signal that stops an instance in the rolling restart")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    stop_signal = getattr(signal, args.signal)
    runs = []
    for kind in ("reload", "roll"):
        root = tempfile.mkdtemp(prefix="restarts-")
        try:
            label = "HAProxy reload" if kind == "reload" else "rolling restart with %s" % args.signal
            runs.append(measure(args, build, root, label, stop_signal, kind))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print("| %d clients at once through the balancer | sessions completed | failed |" % args.clients)
    print("|---|---:|---:|")
    for run in runs:
        print("| %s | %d | %d |" % (run["run"], run["exchanges"], run["failures"]))


if __name__ == "__main__":
    main()
