#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end benchmark of the real server and client on 127.0.0.1.

Measures, in one run:
  * the limit: single-core in-place AES-128-CBC encryption, measured with
    both Crypto++ and OpenSSL's libcrypto; the faster one counts;
  * the library's in-place CBC decryption, as receive runs it;
  * the client's "test" at several sizes against a real server: the rate the
    client reports, the wall time, the peak resident memory of both processes
    the ratio of the rate to the limit, and the user's wait against the
    client's timed interval;
  * a 64-byte echo round trip between two TCPSocket endpoints against the same
    echo in plain length-prefixed frames;
  * the key exchanges per second that one real server completes against the
    library's RSA-1024 OAEP decryptions per second on one core.

Prints a Markdown table and the verdict on each target; optionally writes the
figures as JSON and a plot of rate against size as a PNG (needs gnuplot).
Every process it starts is stopped by its own pid, and every wait is bounded.
"""

import argparse
import json
import math
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
MB = 1000 * 1000

# Targets.
MIN_RATE_RATIO = 0.9
AIM_RATE_RATIO = 0.95
MIN_MIDDLE_RATE_RATIO = 0.85  # the 100 MB test
MAX_WAIT_RATIO = 1.3  # wall time over the timed interval, largest test
SERVER_MEMORY_HEADROOM = 64 * MIB
CLIENT_MEMORY_HEADROOM = 64 * MIB
MAX_ECHO_RATIO = 1.15
# Sessions a second of one server against one core's private-key operations
# of the library it uses: the loop hands those to threads of their own.
MIN_EXCHANGE_RATIO = 0.6
AIM_EXCHANGE_RATIO = 0.8

# A 1-minute load average above this means other work shared the machine.
BUSY_LOAD = 2.0

START_TIMEOUT = 60.0  # the first start generates a key pair
PROMPT_TIMEOUT = 30.0


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


# ---------------------------------------------------------------- processes

class Child:
    """A process with piped stdin and stdout whose output is collected by a
    reader thread, so that it never blocks on a full pipe."""

    def __init__(self, argv, cwd, stderr_path):
        self.stderr_file = open(stderr_path, "wb")
        self.process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr_file, bufsize=0)
        self.pid = self.process.pid
        self.output = bytearray()
        self.cursor = 0
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self.changed:
                if not chunk:
                    self.ended = True
                    self.changed.notify_all()
                    return
                self.output += chunk
                self.changed.notify_all()

    def write(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def expect(self, pattern, timeout):
        """Waits until the regular expression matches the unread output and
        consumes it up to the end of the match; returns the match."""
        regex = re.compile(pattern.encode())
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                match = regex.search(self.output, self.cursor)
                if match:
                    self.cursor = match.end()
                    return match
                remaining = deadline - time.monotonic()
                if self.ended or remaining <= 0:
                    unread = self.output[self.cursor:].decode(errors="replace")
                    raise RuntimeError("pid %d: no %r within %.0f s; unread output: %r" %
                                       (self.pid, pattern, timeout, unread[-500:]))
                self.changed.wait(remaining)

    def await_listening(self, port, timeout):
        """Waits until a socket listens on 127.0.0.1 at port while this
        process runs: the condition a service manager's READY=1 stands for."""
        deadline = time.monotonic() + timeout
        while not listening_on(port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                with self.changed:
                    unread = self.output[self.cursor:].decode(errors="replace")
                raise RuntimeError("pid %d: not listening on port %d within %.0f s; unread output: %r" %
                                   (self.pid, port, timeout, unread[-500:]))
            time.sleep(0.02)

    def stop(self, first_signal=signal.SIGINT, grace=10.0):
        """Stops this process, by its pid: first_signal, then SIGKILL."""
        if self.process.poll() is None:
            try:
                self.process.send_signal(first_signal)
                self.process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=grace)
        self.reader.join(timeout=grace)
        self.stderr_file.close()
        return self.process.returncode


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for pid %d" % (field, pid))


def reset_peak(pid):
    """Resets VmHWM to the current VmRSS; False where the kernel refuses."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


class PeakSampler:
    """Polls VmRSS of some pids while a test runs. Backs up VmHWM where it
    cannot be reset, and catches the peak either way."""

    def __init__(self, pids, interval=0.002):
        self.pids = pids
        self.interval = interval
        self.peaks = {pid: 0 for pid in pids}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.done.is_set():
            for pid in self.pids:
                try:
                    self.peaks[pid] = max(self.peaks[pid], status_kib(pid, "VmRSS"))
                except (OSError, RuntimeError):
                    pass
            self.done.wait(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def listening_on(port):
    """Whether /proc/net/tcp holds a socket in LISTEN (state 0A) on
    127.0.0.1 at port."""
    pattern = re.compile(r"^\s*\d+: 0100007F:%04X [0-9A-F]{8}:0000 0A " % port)
    with open("/proc/net/tcp") as table:
        return any(pattern.match(line) for line in table)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_workdir(root, name):
    path = os.path.join(root, name)
    os.makedirs(os.path.join(path, "bin"))
    return path


# ---------------------------------------------------------------- measurements

def run_microbenchmarks(binary, pattern, repetitions, min_time, timeout):
    """Runs matching socket_bench benchmarks; returns {name: [runs]}."""
    argv = [binary, "--benchmark_filter=" + pattern, "--benchmark_format=json",
            "--benchmark_repetitions=%d" % repetitions, "--benchmark_min_time=%g" % min_time,
            "--benchmark_enable_random_interleaving=true"]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        fail("%s did not finish within %d s" % (binary, timeout))
    if process.returncode != 0:
        fail("%s failed: %s" % (binary, err.decode(errors="replace")[-2000:]))
    runs = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") == "iteration":
            runs.setdefault(entry["run_name"], []).append(entry)
    return runs


def median_of(runs, name, counter):
    values = [run[counter] for run in runs.get(name, [])]
    if not values:
        fail("benchmark %s gave no %s" % (name, counter))
    return statistics.median(values)


LIMIT_LIBRARIES = {"Crypto++": "BM_InPlaceCbcEncryptCryptopp/67108864",
                   "OpenSSL": "BM_InPlaceCbcEncryptOpenssl/67108864"}
DECRYPT_BENCHMARK = "BM_InPlaceCbcDecrypt/67108864"


def measure_ciphers(binary, repetitions):
    """MB/s of one core encrypting 64 MiB in place with each library, and of
    the library's in-place decryption, in random order."""
    names = list(LIMIT_LIBRARIES.values()) + [DECRYPT_BENCHMARK]
    runs = run_microbenchmarks(binary, "^(%s)$" % "|".join(names), repetitions, 0.5, 300)
    figures = {library: median_of(runs, name, "bytes_per_second") / MB for library, name in LIMIT_LIBRARIES.items()}
    figures["decrypt"] = median_of(runs, DECRYPT_BENCHMARK, "bytes_per_second") / MB
    return figures


def measure_echo(binary, repetitions):
    """Round trips in microseconds: the medians of short runs of the two echoes
    in random order, and their minima, which a busy machine disturbs least."""
    runs = run_microbenchmarks(binary, "^(BM_Echo(Encrypted|Plain)/64|BM_FrameWithoutWakeUp)", repetitions, 0.2, 300)
    figures = {}
    for name, key in (("BM_FrameWithoutWakeUp/bytes:64/encrypted:1", "encrypted_path"),
                      ("BM_FrameWithoutWakeUp/bytes:64/encrypted:0", "plain_path")):
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[runs[name][0]["time_unit"]]
        figures[key + "_us"] = statistics.median(run["real_time"] * scale for run in runs[name])
    for name, key in (("BM_EchoEncrypted/64/real_time", "encrypted"), ("BM_EchoPlain/64/real_time", "plain")):
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[runs[name][0]["time_unit"]]
        times = [run["real_time"] * scale for run in runs[name]]
        figures[key + "_us"] = statistics.median(times)
        figures[key + "_min_us"] = min(times)
    figures["ratio"] = figures["encrypted_us"] / figures["plain_us"]
    figures["ratio_of_minima"] = figures["encrypted_min_us"] / figures["plain_min_us"]
    return figures


def measure_exchange_parts(binary, repetitions):
    """The one-core rates of the pieces on a key exchange's path, per second."""
    names = ["BM_RsaDecrypt", "BM_RsaEncrypt", "BM_PublicKeyToText", "BM_PublicKeyFromText",
             "BM_OaepDecryptCryptopp", "BM_OaepDecryptLibcrypto"]
    runs = run_microbenchmarks(binary, "^(%s)$" % "|".join(names), repetitions, 0.3, 300)
    return {name[3:]: median_of(runs, name, "items_per_second") for name in names}


def start_server(binary, root):
    workdir = make_workdir(root, "server")
    port = free_port()
    with open(os.path.join(workdir, "socket.conf"), "w") as conf:
        # Every load client comes from 127.0.0.1, as behind a balancer: past
        # ten unfinished exchanges from one address the default bound would
        # refuse them.
        conf.write("bind-ip = 127.0.0.1\nport = %d\nper-source-startups = 0\n" % port)
    server = Child([binary], workdir, os.path.join(workdir, "server.stderr"))
    try:
        server.await_listening(port, START_TIMEOUT)
    except RuntimeError:
        server.stop(signal.SIGKILL)
        raise
    return server, port


def measure_key_exchanges(load_binary, port, clients, seconds):
    argv = [load_binary, str(port), str(clients), str(seconds)]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        fail("key exchange load did not finish in time")
    result = json.loads(out.decode().strip().splitlines()[-1])
    if process.returncode != 0:
        print("bench: key exchange load with %d clients had %d failed sessions" %
              (clients, result.get("failures", -1)), file=sys.stderr)
    return result


def run_throughput_tests(client_binary, root, server, port, sizes, repeats):
    workdir = make_workdir(root, "client")
    client = Child([client_binary], workdir, os.path.join(workdir, "client.stderr"))
    results = []
    try:
        client.expect(r"Hostname: ", START_TIMEOUT)
        client.write("127.0.0.1\n")
        client.expect(r"Port: ", PROMPT_TIMEOUT)
        client.write("%d\n" % port)
        client.expect(r"> ", START_TIMEOUT)
        for size in sizes:
            for _ in range(repeats):
                results.append(one_test(client, server, size))
        client.write("exit\n")
        client.expect(r"Socket closed\n", PROMPT_TIMEOUT)
    finally:
        client.stop(signal.SIGTERM)
    return results


def one_test(client, server, size):
    payload = max(0, math.ceil(size * MB))
    # Settle, then take the idle figures and restart the peaks from them.
    time.sleep(0.2)
    server_idle = status_kib(server.pid, "VmRSS") * 1024
    client_idle = status_kib(client.pid, "VmRSS") * 1024
    hwm_reset = reset_peak(server.pid) and reset_peak(client.pid)
    timeout = 60 + size / 10.0
    with PeakSampler([server.pid, client.pid]) as sampler:
        client.write("test\n")
        client.expect(r"Size in MB: ", PROMPT_TIMEOUT)
        start = time.monotonic()
        client.write("%g\n" % size)
        transferred = client.expect(r"Transferred (\S+) MB  in (\S+) seconds\n", timeout)
        rate = client.expect(r"Data rate: (\S+) MB/s\n", PROMPT_TIMEOUT)
        wall = time.monotonic() - start
        client.expect(r"> ", PROMPT_TIMEOUT)
        server.expect(r"TCP: Received %d bytes\n" % payload, PROMPT_TIMEOUT)
        server_peak = sampler.peaks[server.pid] * 1024
        client_peak = sampler.peaks[client.pid] * 1024
        if hwm_reset:
            server_peak = max(server_peak, status_kib(server.pid, "VmHWM") * 1024)
            client_peak = max(client_peak, status_kib(client.pid, "VmHWM") * 1024)
    return {
        "size_mb": size,
        "payload_bytes": payload,
        "rate_mb_s": float(rate.group(1)),
        "client_seconds": float(transferred.group(2)),
        "wall_seconds": wall,
        "server_idle_bytes": server_idle,
        "server_peak_bytes": server_peak,
        "client_idle_bytes": client_idle,
        "client_peak_bytes": client_peak,
    }


# ---------------------------------------------------------------- report

def machine_description():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as meminfo:
            kib = int(meminfo.readline().split()[1])
            memory = ", %.0f GiB RAM" % (kib / MIB)
    except (OSError, ValueError, IndexError):
        pass
    return "%s, %d cores%s, Linux %s" % (model, os.cpu_count() or 0, memory, platform.release())


def wait_ratio(runs):
    """The user's wait, from the size typed to the rate line, over the
    client's own timed interval: the median of the runs."""
    ratios = [r["wall_seconds"] / r["client_seconds"] for r in runs if r["client_seconds"] > 0]
    return statistics.median(ratios) if ratios else float("nan")


def summarise(results, sizes, limit):
    rows = []
    for size in sizes:
        runs = [r for r in results if r["size_mb"] == size]
        rates = [r["rate_mb_s"] for r in runs]
        rate = statistics.median(rates)
        rows.append({
            "size_mb": size,
            "runs": len(runs),
            "rate_mb_s": rate,
            "rate_min": min(rates),
            "rate_max": max(rates),
            "wall_seconds": statistics.median(r["wall_seconds"] for r in runs),
            "server_idle_bytes": min(r["server_idle_bytes"] for r in runs),
            "server_peak_bytes": max(r["server_peak_bytes"] for r in runs),
            "server_growth_bytes": max(r["server_peak_bytes"] - r["server_idle_bytes"] for r in runs),
            "client_peak_bytes": max(r["client_peak_bytes"] for r in runs),
            "client_over_payload_bytes": max(r["client_peak_bytes"] - r["payload_bytes"] for r in runs),
            "ratio": rate / limit,
            "wait_ratio": wait_ratio(runs),
        })
    return rows


def mib(n):
    return n / MIB


def print_report(report):
    limit = report["limit_mb_s"]
    print("Machine: %s" % report["machine"])
    readings = report["cipher_readings_mb_s"]
    print("Limit (single-core in-place AES-128-CBC encryption, the faster library): %.0f MB/s" % limit)
    print("Encryption, higher of two readings: %s" % ", ".join(
        "%s %.0f MB/s" % (library, max(r[library] for r in readings)) for library in LIMIT_LIBRARIES))
    print("The library's in-place decryption: %.0f MB/s" % max(r["decrypt"] for r in readings))
    load = max(report["load_average_before"], report["load_average_after"])
    print("Load average (1 min) before and after: %.2f, %.2f%s" % (
        report["load_average_before"], report["load_average_after"],
        "  -- a busy machine: other work competes for the cores and the figures suffer" if load > BUSY_LOAD else ""))
    print()
    print("| Size (MB) | Rate (MB/s) | Rate / limit | Wall time (s) | Wall / timed | Server idle -> peak RSS (MiB) "
          "| Client peak RSS (MiB) |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for row in report["tests"]:
        print("| %g | %.0f (%.0f-%.0f) | %.3f | %.3f | %.2f | %.1f -> %.1f (+%.1f) | %.1f |" % (
            row["size_mb"], row["rate_mb_s"], row["rate_min"], row["rate_max"], row["ratio"],
            row["wall_seconds"], row["wait_ratio"], mib(row["server_idle_bytes"]), mib(row["server_peak_bytes"]),
            mib(row["server_growth_bytes"]), mib(row["client_peak_bytes"])))
    echo = report["echo"]
    print()
    print("| Echo of 64 bytes over loopback | Round trip, median (us) | Round trip, best run (us) |")
    print("|---|---:|---:|")
    print("| TCPSocket (encrypted frames) | %.1f | %.1f |" % (echo["encrypted_us"], echo["encrypted_min_us"]))
    print("| plain length-prefixed frames | %.1f | %.1f |" % (echo["plain_us"], echo["plain_min_us"]))
    print("| ratio | %.3f | %.3f |" % (echo["ratio"], echo["ratio_of_minima"]))
    print()
    print("One 64-byte message through loopback on one thread, no wake-up: encrypted %.2f us, plain %.2f us;"
          " a round trip carries two." % (echo["encrypted_path_us"], echo["plain_path_us"]))
    exchanges = report["key_exchanges"]
    print()
    print("| Key exchanges | per second |")
    print("|---|---:|")
    print("| RSA-1024 OAEP decryptions, one core, the library's (libcrypto) | %.0f |" %
          exchanges["rsa_decrypt_per_s"])
    parts = exchanges["parts_per_s"]
    print("| the same through Crypto++ alone | %.0f |" % parts["OaepDecryptCryptopp"])
    print("| the same through libcrypto alone | %.0f |" % parts["OaepDecryptLibcrypto"])
    for run in exchanges["runs"]:
        print("| one server, %d clients at once | %.0f (ratio %.3f; %.3f x Crypto++'s rate) |" % (
            run["clients"], run["rate"], run["rate"] / exchanges["rsa_decrypt_per_s"],
            run["rate"] / parts["OaepDecryptCryptopp"]))
    print()
    print_exchange_budget(report)
    print()
    for line in report["verdicts"]:
        print(line)


def print_exchange_budget(report):
    """Where the time of one exchange goes: it runs on the server's main
    thread and waits on the client in between, so these add up in series."""
    exchanges = report["key_exchanges"]
    parts = exchanges["parts_per_s"]
    best = max(run["rate"] for run in exchanges["runs"])
    total = 1e6 / best

    def each(name):
        return 1e6 / parts[name]

    rows = [
        ("2 RSA-1024 OAEP decryptions (the client's, then the server's)", 2 * each("RsaDecrypt")),
        ("2 RSA-1024 OAEP encryptions of a session key", 2 * each("RsaEncrypt")),
        ("2 public keys written as decimal text", 2 * each("PublicKeyToText")),
        ("2 public keys read from decimal text", 2 * each("PublicKeyFromText")),
        ("4 one-way hand-offs on loopback (2 plain echo round trips)", 2 * report["echo"]["plain_us"]),
    ]
    rest = total - sum(cost for _, cost in rows)
    print("| One key exchange at the best measured rate | us |")
    print("|---|---:|")
    for what, cost in rows:
        print("| %s | %.1f |" % (what, cost))
    print("| everything else (accept, worker thread start, socket set-up, log lines) | %.1f |" % rest)
    print("| total | %.1f |" % total)


def verdicts(report):
    lines = []

    def judge(ok, text):
        lines.append(("met:    " if ok else "MISSED: ") + text)

    limit = report["limit_mb_s"]
    largest = report["tests"][-1]
    judge(largest["ratio"] >= MIN_RATE_RATIO,
          "%g MB test at %.3f x the limit (target %.2f, aim %.2f)" % (
              largest["size_mb"], largest["ratio"], MIN_RATE_RATIO, AIM_RATE_RATIO))
    middle = [row for row in report["tests"] if row["size_mb"] == 100]
    if middle:
        judge(middle[0]["ratio"] >= MIN_MIDDLE_RATE_RATIO,
              "100 MB test at %.3f x the limit (target %.2f)" % (middle[0]["ratio"], MIN_MIDDLE_RATE_RATIO))
    judge(largest["wait_ratio"] <= MAX_WAIT_RATIO,
          "the user waits %.2f x the timed interval for the %g MB test, generation included (at most %.1f)" % (
              largest["wait_ratio"], largest["size_mb"], MAX_WAIT_RATIO))
    judge(largest["server_growth_bytes"] <= SERVER_MEMORY_HEADROOM,
          "server RSS grows %.1f MiB during the %g MB test (at most %d MiB)" % (
              mib(largest["server_growth_bytes"]), largest["size_mb"], SERVER_MEMORY_HEADROOM // MIB))
    judge(largest["client_over_payload_bytes"] <= CLIENT_MEMORY_HEADROOM,
          "client peak RSS is the payload + %.1f MiB in the %g MB test (at most + %d MiB)" % (
              mib(largest["client_over_payload_bytes"]), largest["size_mb"], CLIENT_MEMORY_HEADROOM // MIB))
    echo = report["echo"]
    judge(echo["ratio"] <= MAX_ECHO_RATIO,
          "64-byte echo at %.3f x the plain echo, medians (at most %.2f; best runs %.3f)" % (
              echo["ratio"], MAX_ECHO_RATIO, echo["ratio_of_minima"]))
    exchanges = report["key_exchanges"]
    best = max(run["rate"] for run in exchanges["runs"])
    ratio = best / exchanges["rsa_decrypt_per_s"]
    judge(ratio >= MIN_EXCHANGE_RATIO,
          "server key exchanges at %.3f x the RSA decryption rate of one core (at least %.2f, aim %.2f)" % (
              ratio, MIN_EXCHANGE_RATIO, AIM_EXCHANGE_RATIO))
    del limit
    return lines


def plot(report, path):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("bench: gnuplot not found, no plot written", file=sys.stderr)
        return False
    with tempfile.TemporaryDirectory(prefix="bench-plot") as scratch:
        data = os.path.join(scratch, "rates.dat")
        with open(data, "w") as out:
            for row in report["tests"]:
                out.write("%g %g %g %g\n" % (row["size_mb"], row["rate_mb_s"], row["rate_min"], row["rate_max"]))
        limit = report["limit_mb_s"]
        script = "\n".join([
            "set terminal pngcairo size 900,560 font 'sans,11'",
            "set output '%s'" % path.replace("'", ""),
            "set title \"Client 'test' rate against size, one run\\n{/*0.8 %s}\"" %
            report["machine"].replace('"', "'"),
            "set logscale x 10",
            "set xlabel 'Test size (MB)'",
            "set ylabel 'Rate reported by the client (MB/s)'",
            "set yrange [0:%g]" % (limit * 1.15),
            "set xrange [0.5:2000]",
            "set grid",
            "set key bottom right",
            "plot '%s' using 1:2:3:4 with yerrorlines lw 2 pt 7 title 'client test (median, min-max)', "
            "%g with lines dt 2 lw 2 title 'limit: one-core AES-128-CBC encryption, faster library (%.0f MB/s)', "
            "%g with lines dt 4 lw 1.5 lc rgb 'gray40' title '0.9 x limit'" % (data, limit, limit, 0.9 * limit),
        ])
        result = subprocess.run([gnuplot], input=script.encode(), capture_output=True, timeout=60)
        if result.returncode != 0:
            print("bench: gnuplot failed: " + result.stderr.decode(errors="replace"), file=sys.stderr)
            return False
    return True


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with server, client and bench/")
    parser.add_argument("--sizes", default="1,10,100,1000", help="test sizes in MB, comma-separated")
    parser.add_argument("--repeats", type=int, default=3, help="tests per size")
    parser.add_argument("--exchange-clients", default="8,16,32", help="concurrent clients for the key exchanges")
    parser.add_argument("--exchange-seconds", type=float, default=3.0)
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--plot", help="write the plot of rate against size to this PNG")
    parser.add_argument("--check", action="store_true", help="exit 3 when a target is missed")
    args = parser.parse_args()

    sizes = [float(s) for s in args.sizes.split(",")]
    exchange_clients = [int(c) for c in args.exchange_clients.split(",")]
    build = os.path.abspath(args.build)
    server_binary = os.path.join(build, "server", "server")
    client_binary = os.path.join(build, "client", "client")
    bench_binary = os.path.join(build, "bench", "socket_bench")
    load_binary = os.path.join(build, "bench", "key_exchange_load")
    for binary in (server_binary, client_binary, bench_binary, load_binary):
        if not os.access(binary, os.X_OK):
            fail("missing %s: build it first" % binary)

    report = {"machine": machine_description(), "load_average_before": os.getloadavg()[0]}
    print("Measuring the encryption limit ...", file=sys.stderr)
    ciphers_before = measure_ciphers(bench_binary, 5)

    root = tempfile.mkdtemp(prefix="securesocket-bench")
    server = None
    try:
        server, port = start_server(server_binary, root)
        print("Running the client's test against the server ...", file=sys.stderr)
        results = run_throughput_tests(client_binary, root, server, port, sizes, args.repeats)
        print("Measuring the server's key exchanges ...", file=sys.stderr)
        exchange_runs = [measure_key_exchanges(load_binary, port, clients, args.exchange_seconds)
                         for clients in exchange_clients]
    finally:
        if server:
            server.stop(signal.SIGINT)
        shutil.rmtree(root, ignore_errors=True)

    print("Measuring the echo and the RSA reference ...", file=sys.stderr)
    ciphers_after = measure_ciphers(bench_binary, 5)
    # The faster library at the higher of its two readings, so neither a slow
    # moment nor the slower library ever flatters the ratio.
    limit = max(readings[library] for readings in (ciphers_before, ciphers_after) for library in LIMIT_LIBRARIES)
    echo = measure_echo(bench_binary, 20)
    parts = measure_exchange_parts(bench_binary, 5)
    rsa_rate = parts["RsaDecrypt"]

    report.update({
        "limit_mb_s": limit,
        "cipher_readings_mb_s": [ciphers_before, ciphers_after],
        "tests": summarise(results, sizes, limit),
        "test_runs": results,
        "echo": echo,
        "key_exchanges": {"rsa_decrypt_per_s": rsa_rate, "parts_per_s": parts, "runs": exchange_runs},
    })
    report["load_average_after"] = os.getloadavg()[0]
    report["verdicts"] = verdicts(report)
    print_report(report)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)
    if args.plot and plot(report, args.plot):
        print("Plot written to %s" % args.plot)
    missed = any(line.startswith("MISSED") for line in report["verdicts"])
    return 3 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
