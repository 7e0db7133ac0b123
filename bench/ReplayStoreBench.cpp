// SPDX-License-Identifier: MIT
// What an admission costs with the replay store in PostgreSQL, next to the
// record file (BM_ReplayRecordAdmit in connection_checks_bench), on a cluster
// the benchmark makes itself on a Unix socket, with fsync and synchronous
// commit as shipped:
//   - BM_StoreAdmit/tcp:T/threads:N: N threads admit distinct blocks at once,
//     as N instances (or N exchanges of one event loop) would, over the Unix
//     socket (tcp:0) or TCP on loopback (tcp:1); the time is each
//     admission's wait for its verdict, the rate the store's,
//   - BM_StoreSize: the table's size on disk, heap and primary key, per
//     million rows, measured on a million rows of the real shape.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "PostgresCluster.h"
#include "PostgresReplayStore.h"
#include "ReplayStoreSetUp.h"
#include "WaitedAdmission.h"

namespace {

using testsupport::PostgresCluster;

// A fingerprint of the length server --fingerprint prints.
const std::string kPair = "SHA256:" + std::string(43, 'b');

// One for the whole run, or null (with the reason) where none can be made.
// It listens on loopback as well as on its Unix socket.
std::unique_ptr<PostgresCluster> makeCluster() {
    PostgresCluster::Options options;
    options.listenAddress = "127.0.0.1";
    auto made = std::make_unique<PostgresCluster>(options);
    if (made->ready()) testsupport::setUpReplayStore(*made);
    return made;
}

PostgresCluster* cluster(std::string& why) {
    static const std::string missing = PostgresCluster::missing();
    static const std::unique_ptr<PostgresCluster> shared = missing.empty() ? makeCluster() : nullptr;
    why = missing.empty() ? "the cluster did not start" : missing;
    return shared && shared->ready() ? shared.get() : nullptr;
}

std::string distinctBlock(std::uint64_t serial) {
    std::string block(128, '\x5a');
    std::memcpy(block.data(), &serial, sizeof serial);
    return block;
}

std::unique_ptr<PostgresReplayStore> store;
std::atomic<std::uint64_t> serial{0};

void BM_StoreAdmit(benchmark::State& state) {
    std::string why;
    PostgresCluster* database = cluster(why);
    if (!database) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (state.thread_index() == 0) {
        PostgresReplayStore::Settings settings;
        settings.uri = state.range(0) == 1 ? database->tcpUri(testsupport::kServerRole)
                                           : database->uri(testsupport::kServerRole);
        settings.keyPair = kPair;
        store = std::make_unique<PostgresReplayStore>(settings);
    }
    for (auto _ : state) {
        const auto verdict = testsupport::WaitedAdmission(*store, distinctBlock(serial++))
                                 .wait(PostgresReplayStore::Clock::now() + std::chrono::seconds(10));
        if (verdict != PostgresReplayStore::Verdict::admitted)
            state.SkipWithError("a block was not admitted");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) store.reset();
}
BENCHMARK(BM_StoreAdmit)->ArgName("tcp")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_StoreSize(benchmark::State& state) {
    std::string why;
    PostgresCluster* database = cluster(why);
    if (!database) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string table = PostgresReplayStore::kTable;
    const char* const kRows = "1000000";
    for (auto _ : state) {
        database->query("CREATE TABLE IF NOT EXISTS sized (LIKE " + table + " INCLUDING ALL)");
        database->query("TRUNCATE sized");
        database->query("INSERT INTO sized SELECT '" + kPair +
                        "', sha256(int8send(n)) FROM generate_series(1, " + kRows + ") AS n");
        database->query("VACUUM ANALYZE sized");
        state.counters["bytes_per_million"] =
            std::stod(database->query("SELECT pg_total_relation_size('sized')"));
        state.counters["heap_bytes_per_million"] =
            std::stod(database->query("SELECT pg_relation_size('sized')"));
        database->query("DROP TABLE sized");
    }
}
BENCHMARK(BM_StoreSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
