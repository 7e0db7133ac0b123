// SPDX-License-Identifier: MIT
// How long the honest client takes while peers from 127.0.0.2 hold the real
// server, one benchmark per row of the attack table
// (tests/reliability/SideBySideTest.cpp), and what one unfinished exchange
// costs the server in memory. Each iteration times one honest visit: connect,
// key exchange, one echo, "exit". The counters give the median and the worst
// of them in milliseconds.
//
//   side_by_side_bench [--benchmark_filter=...]
// The server binary is this build's, or the one SERVER_UNDER_TEST names.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "Attackers.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "ServerProcess.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

class Samples {
public:
    void add(benchmark::State& state, Micros took) {
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        taken.push_back(took.count() / 1000.0);
    }
    void fail(benchmark::State& state, const std::string& why) {
        ++failures;
        state.SetIterationTime(std::chrono::duration<double>(kHonestClientBound).count());
        lastFailure = why;
    }
    void report(benchmark::State& state) {
        std::sort(taken.begin(), taken.end());
        state.counters["median_ms"] = taken.empty() ? -1.0 : taken[taken.size() / 2];
        state.counters["worst_ms"] = taken.empty() ? -1.0 : taken.back();
        state.counters["failed"] = failures;
        if (failures > 0) state.SetLabel("last failure: " + lastFailure);
    }

private:
    std::vector<double> taken;
    int failures = 0;
    std::string lastFailure;
};

void visit(benchmark::State& state, int port, Samples& samples) {
    std::string failure;
    const std::optional<Micros> took = honestVisit(port, &failure);
    if (took)
        samples.add(state, *took);
    else
        samples.fail(state, failure);
}

void awaitAccepted(const std::vector<Descriptor>& connections) {
    for (const Descriptor& fd : connections) waitReadable(fd.get(), 10s);
}

void IdleConnections(benchmark::State& state) {
    ServerProcess server;
    Samples samples;
    for (auto _ : state) {
        const std::vector<Descriptor> idle = idleConnections(server.port(), static_cast<int>(state.range(0)));
        awaitAccepted(idle);
        visit(state, server.port(), samples);
    }
    samples.report(state);
}

void DrippingPeers(benchmark::State& state) {
    ServerProcess server;
    Samples samples;
    Drippers drippers(server.port(), 8, 200ms);
    std::this_thread::sleep_for(500ms);
    for (auto _ : state) visit(state, server.port(), samples);
    samples.report(state);
}

// How long the server takes to end after SIGINT with 50 exchanges pending.
void InterruptWithExchangesPending(benchmark::State& state) {
    Samples samples;
    for (auto _ : state) {
        state.PauseTiming();
        ServerProcess server(ServerProcess::MoreConfig{"per-source-startups = 50\n"});
        const std::vector<Descriptor> pending = idleConnections(server.port(), 50);
        awaitAccepted(pending);
        state.ResumeTiming();
        const auto signalled = Clock::now();
        const ServerProcess::Ending ending = server.interrupt(10s);
        const auto took = std::chrono::duration_cast<Micros>(Clock::now() - signalled);
        if (ending.status == std::optional<int>(0))
            samples.add(state, took);
        else
            samples.fail(state, "the server did not end");
    }
    samples.report(state);
}

// The sixth client's visit, begun while five sessions run, from the moment
// one of them has ended.
void SixthClient(benchmark::State& state) {
    ServerProcess server;
    Samples samples;
    auto sessions = attackerSessions(server.port(), 4);
    for (auto _ : state) {
        auto fifth = attackerSessions(server.port(), 1);
        std::vector<std::string> seen;
        server.readUntil(loglines::kServerSleeping, seen, 10s);
        const auto started = Clock::now();
        auto sixth = std::async(std::launch::async, [&] {
            std::string failure;
            return std::make_pair(honestVisit(server.port(), &failure), failure);
        });
        std::this_thread::sleep_for(50ms);
        fifth[0]->request(kExitCommand);
        const auto freed = Clock::now();
        const auto [took, failure] = sixth.get();
        // Counted from the moment the slot freed.
        if (took)
            samples.add(state, *took - std::chrono::duration_cast<Micros>(freed - started));
        else
            samples.fail(state, failure);
    }
    samples.report(state);
}

// A new client while five sessions say nothing: served once the idle bound
// (1 s here) has ended them.
void FiveSilentSessions(benchmark::State& state) {
    ServerProcess server(ServerProcess::MoreConfig{"session-idle-limit = 1\n"});
    Samples samples;
    for (auto _ : state) {
        auto silent = attackerSessions(server.port(), 5);
        visit(state, server.port(), samples);
    }
    samples.report(state);
}

// The server's resident memory with count exchanges pending, over count.
void MemoryPerPendingExchange(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ServerProcess server(ServerProcess::MoreConfig{"max-startups = 2000\nper-source-startups = 2000\n"});
    double perExchange = 0;
    for (auto _ : state) {
        state.PauseTiming();
        honestVisit(server.port());  // the first session's allocations out of the way
        const long before = server.resources().residentKiB;
        state.ResumeTiming();
        const std::vector<Descriptor> pending = idleConnections(server.port(), count);
        awaitAccepted(pending);
        const long during = server.resources().residentKiB;
        perExchange = 1024.0 * static_cast<double>(during - before) / count;
    }
    state.counters["bytes_per_exchange"] = perExchange;
}

BENCHMARK(IdleConnections)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1500)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DrippingPeers)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(InterruptWithExchangesPending)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SixthClient)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FiveSilentSessions)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryPerPendingExchange)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
