#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""TLS 1.3 of the real server and client against its references, on pinned cores.

Every figure comes from one run, the programs alternating round by round on
the same cores: the serving side (the real server, HAProxy and its backend,
openssl s_server, iperf3's server, openssl speed) on the first core, the
sending side (the real client, the load generator, openssl s_client and
s_time, iperf3's client) on the second, and anything that only feeds a pipe
on the third. Measured:
  * the limit of a test: the lower of one core's AES-128-GCM rate
    (openssl speed -evp aes-128-gcm, the 16 KiB column) and plain TCP on
    loopback (iperf3, one stream);
  * the real client's --test over TLS and over the fixed wire, against one
    server that listens for both: each program on one core, and each on two
    (--bulk-serving-cores, --bulk-sending-cores), where its writer or reader
    thread can copy to or from the kernel beside the encryption or the
    decryption; with --before BUILD, the same for that build's programs in
    the same rounds;
  * openssl s_client -no_ign_eof piping the same number of bytes into
    openssl s_server, suite TLS_AES_128_GCM_SHA256;
  * TLS sessions a second (connect, handshake with both certificates,
    Ed25519 on both sides, "exit", "OK") from tls_handshake_load with several
    threads: against the real server, and against HAProxy (nbthread 1)
    terminating TLS 1.3 with an Ed25519 certificate and a required client
    certificate, forwarding to exit_responder, both on the serving core;
  * one session at a time: tls_handshake_load with one thread against the
    real server, and openssl s_time -new -cert -key against
    openssl s_server -Verify 1.

Prints Markdown tables and the ratios; optionally writes the figures as
JSON. Every process it starts is stopped by its own pid, every wait is
bounded, and nothing but 127.0.0.1 is contacted.
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import end_to_end as e2e  # noqa: E402  (the process helpers of the main benchmark)

MB = 1000 * 1000
SUITE = "TLS_AES_128_GCM_SHA256"
SUITES = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"
START_TIMEOUT = 60.0

# Goals.
MIN_LIMIT_RATIO = 0.7
MIN_OPENSSL_PIPE_RATIO = 2.0
MIN_HAPROXY_RATIO = 1.0


def pinned(core, argv):
    return ["taskset", "-c", str(core)] + argv


class Service:
    """A process that serves until it is stopped by its pid. Its standard
    input stays open: openssl s_server ends a connection at its end."""

    def __init__(self, argv, cwd, log_path, port):
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while not e2e.listening_on(port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(log_path, errors="replace") as log:
                    e2e.fail("%s: not listening on %d: %s" % (argv, port, log.read()[-800:]))
            time.sleep(0.02)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.process.stdin.close()
        self.log.close()


def run(argv, timeout, cwd=None):
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if done.returncode != 0:
        e2e.fail("%s ended with %d: %s" % (argv, done.returncode, done.stderr.decode(errors="replace")[-800:]))
    return done.stdout.decode()


# ---------------------------------------------------------------- identities

def make_identities(root):
    """Ed25519 keys and self-signed certificates: the load's client identity
    (also as PKCS #8 DER for tls_handshake_load), HAProxy's and s_server's."""
    paths = {}
    for name in ("client", "haproxy", "s_server"):
        key, cert = os.path.join(root, name + ".key.pem"), os.path.join(root, name + ".crt.pem")
        run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key, "-out", cert,
             "-subj", "/CN=bench-" + name, "-days", "2"], 30)
        paths[name] = (key, cert)
    paths["client_der"] = os.path.join(root, "client.key.der")
    run(["openssl", "pkey", "-in", paths["client"][0], "-outform", "DER", "-out", paths["client_der"]], 30)
    paths["haproxy_pem"] = os.path.join(root, "haproxy.pem")
    with open(paths["haproxy_pem"], "w") as combined:
        for part in reversed(paths["haproxy"]):
            with open(part) as f:
                combined.write(f.read())
    return paths


# ---------------------------------------------------------------- the limit

def aes_gcm_rate(core):
    """One core's AES-128-GCM rate in MB/s, openssl speed's 16 KiB column."""
    out = run(pinned(core, ["openssl", "speed", "-seconds", "2", "-evp", "aes-128-gcm"]), 120)
    row = [line for line in out.splitlines() if line.lower().startswith("aes-128-gcm")][-1]
    return float(row.split()[-1].rstrip("k")) * 1000 / MB


def loopback_tcp_rate(server_core, client_core, seconds):
    """One iperf3 stream on loopback, in MB/s as the receiver counted it."""
    port = e2e.free_port()
    with tempfile.TemporaryDirectory() as scratch:
        server = Service(pinned(server_core, ["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)]),
                         scratch, os.path.join(scratch, "iperf3.log"), port)
        try:
            out = run(pinned(client_core, ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", "1",
                                           "-t", str(seconds), "-J"]), seconds + 60)
        finally:
            server.stop()
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8 / MB


# ---------------------------------------------------------------- bulk

def real_server(build, root, core, name="server"):
    """One server on core (or cores) that listens for the fixed wire and for
    TLS."""
    workdir = e2e.make_workdir(root, name)
    port, tls_port = e2e.free_port(), e2e.free_port()
    with open(os.path.join(workdir, "socket.conf"), "w") as conf:
        conf.write("bind-ip = 127.0.0.1\nport = %d\ntls-port = %d\nper-source-startups = 0\n" % (port, tls_port))
    server = Service(pinned(core, [os.path.join(build, "server", "server")]), workdir,
                     os.path.join(workdir, "server.log"), tls_port)
    deadline = time.monotonic() + START_TIMEOUT
    while not e2e.listening_on(port) and time.monotonic() < deadline:
        time.sleep(0.02)
    return server, port, tls_port


def client_test(build, workdir, core, port, megabytes, tls):
    """The real client's --test: the rate it reports, in MB/s."""
    argv = [os.path.join(build, "client", "client"), "-q", "--json", "--test", str(megabytes)]
    if tls:
        argv.append("--tls")
    out = run(pinned(core, argv + ["127.0.0.1", str(port)]), 300, cwd=workdir)
    report = json.loads(out.strip().splitlines()[-1])
    if not report.get("acknowledged"):
        e2e.fail("the test was not acknowledged: %r" % report)
    return report["megabytes_per_second"]


def openssl_pipe(paths, server_core, client_core, feeder_core, megabytes):
    """openssl s_client -no_ign_eof piping megabytes into openssl s_server:
    MB/s from the start of s_client to the end of s_server, which ends once
    it has read the last record and the close."""
    port = e2e.free_port()
    key, cert = paths["s_server"]
    with tempfile.TemporaryDirectory() as scratch:
        server = Service(pinned(server_core, ["openssl", "s_server", "-accept", "127.0.0.1:%d" % port,
                                              "-naccept", "1", "-tls1_3", "-ciphersuites", SUITE,
                                              "-cert", cert, "-key", key, "-quiet"]),
                         scratch, os.devnull, port)
        started = time.monotonic()
        feeder = subprocess.Popen(pinned(feeder_core, ["head", "-c", str(megabytes * MB), "/dev/zero"]),
                                  stdout=subprocess.PIPE)
        client = subprocess.Popen(pinned(client_core, ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                                                       "-tls1_3", "-ciphersuites", SUITE, "-quiet",
                                                       "-no_ign_eof"]),
                                  stdin=feeder.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        feeder.stdout.close()
        try:
            server.process.wait(timeout=300)
            ended = time.monotonic()
        finally:
            for process in (client, feeder):
                if process.poll() is None:
                    process.kill()
                process.wait(timeout=10)
            server.stop()
    return megabytes / (ended - started)


# ---------------------------------------------------------------- handshakes

def haproxy_config(port, backend_port, paths):
    key, cert = paths["client"]
    return "\n".join([
        "global",
        "\tnbthread 1",
        "\tmaxconn 2000",
        "defaults",
        "\tmode tcp",
        "\ttimeout connect 5s",
        "\ttimeout client 30s",
        "\ttimeout server 30s",
        "frontend tls",
        "\tbind 127.0.0.1:%d ssl crt %s ca-file %s verify required ssl-min-ver TLSv1.3 "
        "ciphersuites %s curves X25519:P-256 no-tls-tickets" % (port, paths["haproxy_pem"], cert, SUITES),
        "\tdefault_backend responder",
        "backend responder",
        "\tserver responder 127.0.0.1:%d" % backend_port,
        "",
    ])


def haproxy_in_front(root, core, paths):
    """HAProxy on core, one thread, terminating TLS in front of
    exit_responder on the same core."""
    backend_port, port = e2e.free_port(), e2e.free_port()
    responder = Service(pinned(core, [paths["responder"], str(backend_port), "16"]), root,
                        os.path.join(root, "responder.log"), backend_port)
    config = os.path.join(root, "haproxy.cfg")
    with open(config, "w") as f:
        f.write(haproxy_config(port, backend_port, paths))
    haproxy = Service(pinned(core, ["haproxy", "-db", "-f", config]), root, os.path.join(root, "haproxy.log"), port)
    return [haproxy, responder], port


def core_times(core):
    """(busy, all) jiffies of one core from /proc/stat."""
    with open("/proc/stat") as stat:
        for line in stat:
            words = line.split()
            if words[0] == "cpu%s" % core:
                ticks = [int(w) for w in words[1:]]
                return sum(ticks) - ticks[3] - ticks[4], sum(ticks)
    return 0, 1


def handshake_load(paths, core_list, port, clients, seconds, serving_core):
    """Sessions a second, and how busy the serving core was meanwhile (by
    anything that ran on it)."""
    argv = [paths["load"], str(port), str(clients), str(seconds), "0.5", paths["client_der"], paths["client"][1]]
    busy_before, all_before = core_times(serving_core)
    done = subprocess.run(pinned(core_list, argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=seconds + 60)
    busy_after, all_after = core_times(serving_core)
    result = json.loads(done.stdout.decode().strip().splitlines()[-1])
    if result["failures"]:
        print("bench: %d failed sessions against port %d" % (result["failures"], port), file=sys.stderr)
    return result["rate"], (busy_after - busy_before) / max(1, all_after - all_before)


def s_time(paths, client_core, port, seconds):
    """openssl s_time -new -cert -key: connections (handshakes, then a close)
    over the wall time of s_time."""
    client_key, client_cert = paths["client"]
    started = time.monotonic()
    out = run(pinned(client_core, ["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-new",
                                   "-cert", client_cert, "-key", client_key, "-time", str(seconds)]),
              seconds + 60)
    wall = time.monotonic() - started
    match = re.search(r"(\d+) connections in [\d.]+s", out)
    if not match:
        e2e.fail("no count from s_time: %r" % out)
    return int(match.group(1)) / wall


def s_time_on_s_server(paths, server_core, client_core, seconds):
    """s_time against openssl s_server -Verify 1 (no tickets, as the real
    server issues none)."""
    port = e2e.free_port()
    key, cert = paths["s_server"]
    with tempfile.TemporaryDirectory() as scratch:
        server = Service(pinned(server_core, ["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-tls1_3",
                                              "-ciphersuites", SUITES, "-cert", cert, "-key", key, "-Verify", "1",
                                              "-CAfile", paths["client"][1], "-no_ticket", "-quiet"]),
                         scratch, os.devnull, port)
        try:
            return s_time(paths, client_core, port, seconds)
        finally:
            server.stop()


# ---------------------------------------------------------------- report

def spread(values):
    return "%.0f (%.0f-%.0f)" % (statistics.median(values), min(values), max(values))


def busy(fractions):
    return "%.0f %%" % (100 * statistics.median(fractions))


def serial_bound(r):
    """The rate of one thread that encrypts a piece, then copies it into the
    kernel, then the next: neither overlaps the other."""
    aes, tcp = statistics.median(r["aes_gcm"]), statistics.median(r["iperf3"])
    return 1 / (1 / aes + 1 / tcp)


BULK_ROWS = [
    ("client_tls", "real client --test --tls, one core each"),
    ("client_fixed", "real client --test, fixed wire, one core each"),
    ("client_tls_2", "real client --test --tls, two cores each"),
    ("client_fixed_2", "real client --test, fixed wire, two cores each"),
]


def bulk_servers(build, root, args, tag):
    """The servers of the bulk tests of one build: one on the serving core,
    one on the two bulk serving cores. (server, port, tls_port) each."""
    return {"": real_server(build, root, args.serving_core, "server" + tag),
            "_2": real_server(build, root, args.bulk_serving_cores, "server2" + tag)}


def bulk_round(build, client_dir, servers, args, tag, results):
    cores = {"": args.sending_core, "_2": args.bulk_sending_cores}
    for suffix, (_, port, tls_port) in servers.items():
        results["client_tls" + suffix + tag].append(
            client_test(build, client_dir, cores[suffix], tls_port, args.megabytes, True))
        results["client_fixed" + suffix + tag].append(
            client_test(build, client_dir, cores[suffix], port, args.megabytes, False))


def per_round(numerators, denominators):
    return ", ".join("%.2f" % (n / d) for n, d in zip(numerators, denominators))


def print_report(r, args):
    limit = min(statistics.median(r["aes_gcm"]), statistics.median(r["iperf3"]))
    tls = statistics.median(r["client_tls_2"])
    pipe = statistics.median(r["openssl_pipe"])
    print("Cores: serving %s, sending %s, feeding %s, bulk tests on two cores each: serving %s, sending %s;"
          " %d rounds; load average (1 min) before and after: %s"
          % (args.serving_core, args.sending_core, args.feeding_core, args.bulk_serving_cores,
             args.bulk_sending_cores, args.rounds, ", ".join("%.2f" % x for x in r["load"])))
    print()
    print("| %d MB | MB/s, median (lowest-highest) |" % args.megabytes)
    print("|---|---:|")
    print("| one core's AES-128-GCM, openssl speed, 16 KiB blocks | %s |" % spread(r["aes_gcm"]))
    print("| loopback TCP, iperf3, one stream | %s |" % spread(r["iperf3"]))
    for key, what in BULK_ROWS:
        print("| %s | %s |" % (what, spread(r[key])))
        if args.before:
            print("| %s, before (%s) | %s |" % (what, args.before, spread(r[key + "_before"])))
    print("| openssl s_client -no_ign_eof into s_server, %s | %s |" % (SUITE, spread(r["openssl_pipe"])))
    print()
    print("| Sessions a second (connect, handshake, exit, OK) | clients at once | median (lowest-highest) "
          "| serving core busy |")
    print("|---|---:|---:|---:|")
    for clients in args.clients:
        for name, what in (("server", "real server, TLS"),
                           ("haproxy", "HAProxy terminating TLS, nbthread 1, + exit_responder")):
            key = "%s_%d" % (name, clients)
            print("| %s | %d | %s | %s |" % (what, clients, spread(r[key]), busy(r[key + "_busy"])))
    print("| real server, TLS | 1 | %s | %s |" % (spread(r["server_one"]), busy(r["server_one_busy"])))
    print("| openssl s_time -new on s_server -Verify 1 (handshake, close) | 1 | %s |" % spread(r["s_time"]))
    print("| openssl s_time -new on the real server (handshake, close) | 1 | %s |" % spread(r["s_time_server"]))
    print()
    most = max(args.clients)
    limits = [min(a, t) for a, t in zip(r["aes_gcm"], r["iperf3"])]
    print("Each round, the TLS test on two cores each over that round's limit: %s"
          % per_round(r["client_tls_2"], limits))
    print("Each round, the same on one core each: %s" % per_round(r["client_tls"], limits))
    if args.before:
        print("Each round, the TLS test on two cores each over the one before: %s"
              % per_round(r["client_tls_2"], r["client_tls_2_before"]))
        print("Each round, the same on one core each: %s" % per_round(r["client_tls"], r["client_tls_before"]))
    print()
    checks = [
        ("TLS test (two cores each) over the limit (%.0f MB/s)" % limit, tls / limit, MIN_LIMIT_RATIO),
        ("TLS test (one core each, as s_client and s_server) over s_client into s_server",
         statistics.median(r["client_tls"]) / pipe, MIN_OPENSSL_PIPE_RATIO),
        ("TLS sessions over HAProxy's, %d clients" % most,
         statistics.median(r["server_%d" % most]) / statistics.median(r["haproxy_%d" % most]), MIN_HAPROXY_RATIO),
    ]
    for name, ratio, goal in checks:
        print("- %s %s at %.2f x (goal at least %.1f)" % ("met:   " if ratio >= goal else "MISSED:", name, ratio,
                                                          goal))
    print("- one session at a time: %.2f x s_time's rate" % (statistics.median(r["server_one"]) /
                                                             statistics.median(r["s_time"])))
    print("- the TLS test on one core each over one thread's serial bound, encrypting then writing"
          " (1 / (1/AES + 1/TCP), %.0f MB/s): %.2f x" % (serial_bound(r),
                                                          statistics.median(r["client_tls"]) / serial_bound(r)))
    print("- TLS test over the fixed wire's, two cores each: %.2f x" % (tls / statistics.median(r["client_fixed_2"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--serving-core", default="10")
    parser.add_argument("--sending-core", default="11")
    parser.add_argument("--feeding-core", default="12")
    parser.add_argument("--bulk-serving-cores", default="10,13",
                        help="the cores of the server of the two-core bulk tests")
    parser.add_argument("--bulk-sending-cores", default="11,14",
                        help="the cores of the client of the two-core bulk tests")
    parser.add_argument("--before", help="another build whose bulk tests run beside, in every round")
    parser.add_argument("--load-cores", default="11,12",
                        help="cores of the load generator's threads (several clients at once)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--megabytes", type=int, default=1000)
    parser.add_argument("--clients", default="8,16", type=lambda text: [int(n) for n in text.split(",")],
                        help="threads of the load generator, one run for each count")
    parser.add_argument("--seconds", type=int, default=4, help="of each handshake run")
    parser.add_argument("--json")
    args = parser.parse_args()
    for tool in ("taskset", "openssl", "iperf3", "haproxy"):
        if not shutil.which(tool):
            e2e.fail("%s is not installed (scripts/install-deps installs it)" % tool)

    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="tls-bench-")
    services = []
    results = collections.defaultdict(list)
    results["load"] = [os.getloadavg()[0]]
    try:
        paths = make_identities(root)
        paths["load"] = os.path.join(build, "bench", "tls_handshake_load")
        paths["responder"] = os.path.join(build, "bench", "exit_responder")
        builds = {"": build}
        if args.before:
            builds["_before"] = os.path.abspath(args.before)
        bulk = {}
        for tag, where in builds.items():
            bulk[tag] = bulk_servers(where, root, args, tag)
            services.extend(server for server, _, _ in bulk[tag].values())
        _, port, tls_port = bulk[""][""]
        front, haproxy_port = haproxy_in_front(root, args.serving_core, paths)
        services.extend(front)
        client_dir = e2e.make_workdir(root, "client")
        for round_number in range(args.rounds):
            print("bench: round %d of %d" % (round_number + 1, args.rounds), file=sys.stderr)
            results["aes_gcm"].append(aes_gcm_rate(args.serving_core))
            results["iperf3"].append(loopback_tcp_rate(args.serving_core, args.sending_core, 4))
            for tag, where in builds.items():
                bulk_round(where, client_dir, bulk[tag], args, tag, results)
            results["openssl_pipe"].append(openssl_pipe(paths, args.serving_core, args.sending_core,
                                                        args.feeding_core, args.megabytes))
            for clients in args.clients:
                for name, target in (("server", tls_port), ("haproxy", haproxy_port)):
                    rate, busy = handshake_load(paths, args.load_cores, target, clients, args.seconds,
                                                args.serving_core)
                    results["%s_%d" % (name, clients)].append(rate)
                    results["%s_%d_busy" % (name, clients)].append(busy)
            rate, busy = handshake_load(paths, args.sending_core, tls_port, 1, args.seconds, args.serving_core)
            results["server_one"].append(rate)
            results["server_one_busy"].append(busy)
            results["s_time"].append(s_time_on_s_server(paths, args.serving_core, args.sending_core, args.seconds))
            results["s_time_server"].append(s_time(paths, args.sending_core, tls_port, args.seconds))
    finally:
        for service in reversed(services):
            service.stop()
        results["load"].append(os.getloadavg()[0])
        shutil.rmtree(root, ignore_errors=True)
    print_report(results, args)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
