// SPDX-License-Identifier: MIT
// What the checks that keep one connection's secrets its own cost the
// server's accepting thread, per connection, next to the key exchange that
// the same thread runs anyway (BM_KeyExchange in socket_bench):
//   - a session key and IV of the connection's own,
//   - the replay record: the digest of the client's block, looked up, and
//     appended to the record file before the session starts; with the file
//     shared by several servers, each admit also takes the file's lock and
//     reads the lines the others appended since its last one,
//   - the allow-list, when there is one: the client key's fingerprint, and
//     the list as last read searched (the file is looked at once a second,
//     and read again only when it changed).
// The replay record's file growth per connection is reported as the counter
// file_bytes_per_connection.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AuthorizedClients.h"
#include "DigestSet.h"
#include "Endpoints.h"
#include "Process.h"
#include "ReplayRecord.h"
#include "TCPSocket.h"

namespace {

// A well-formed fingerprint, as the server's own is.
const std::string kBenchPair = "SHA256:" + std::string(42, 'b') + "A";

long long fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

// A block that differs from every other one the run makes, as the OAEP
// blocks of separate connections do.
std::string distinctBlock(std::uint64_t serial) {
    std::string block(128, '\x5a');
    std::memcpy(block.data(), &serial, sizeof serial);
    return block;
}

void BM_SessionKeyPerConnection(benchmark::State& state) {
    TCPSocket connection;
    bench::giveServerKeys(connection);
    for (auto _ : state) {
        connection.generateSessionKey();
        benchmark::DoNotOptimize(connection.getSessionKey());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionKeyPerConnection);

// range(0): blocks already in the record when the run starts.
void BM_ReplayRecordAdmit(benchmark::State& state) {
    const testsupport::WorkDir dir;
    const std::string path = dir.file("seen_key_blocks");
    std::uint64_t serial = 0;
    {
        ReplayRecord earlier;
        earlier.open(path, kBenchPair);
        for (; serial < static_cast<std::uint64_t>(state.range(0)); ++serial)
            earlier.admit(distinctBlock(serial));
    }
    ReplayRecord record;
    record.open(path, kBenchPair);
    const long long sizeBefore = fileSize(path);
    // Making the block costs a few nanoseconds of the figure.
    for (auto _ : state) benchmark::DoNotOptimize(record.admit(distinctBlock(serial++)));
    state.SetItemsProcessed(state.iterations());
    state.counters["file_bytes_per_connection"] =
        static_cast<double>(fileSize(path) - sizeBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplayRecordAdmit)->Arg(0)->Arg(100000);

// range(0) records on one file, as servers sharing one bin/ have, admitting
// in turn: each admit reads range(0) - 1 lines of the others first.
void BM_ReplayRecordAdmitShared(benchmark::State& state) {
    const testsupport::WorkDir dir;
    const std::string path = dir.file("seen_key_blocks");
    std::vector<std::unique_ptr<ReplayRecord>> records;
    for (int64_t i = 0; i < state.range(0); ++i) {
        records.push_back(std::make_unique<ReplayRecord>());
        records.back()->open(path, kBenchPair);
    }
    std::uint64_t serial = 0;
    for (auto _ : state)
        for (auto& record : records) benchmark::DoNotOptimize(record->admit(distinctBlock(serial++)));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReplayRecordAdmitShared)->ArgName("servers")->Arg(1)->Arg(3)->Arg(8);

// A replayed block is refused from memory: nothing is written.
void BM_ReplayRecordRefuse(benchmark::State& state) {
    const testsupport::WorkDir dir;
    ReplayRecord record;
    record.open(dir.file("seen_key_blocks"), kBenchPair);
    const std::string block = distinctBlock(1);
    record.admit(block);
    for (auto _ : state) benchmark::DoNotOptimize(record.admit(block));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayRecordRefuse);

// The lookup of a new block's digest among range(0) recorded ones: a binary
// search of the sorted array and a scan of the short unsorted tail.
void BM_ReplayRecordLookup(benchmark::State& state) {
    DigestSet set;
    const auto count = static_cast<std::size_t>(state.range(0));
    set.reserve(count);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    Digest16* slots = set.bulkSlots(count);
    for (std::size_t i = 0; i < count; ++i) slots[i] = Digest16{next(), next()};
    set.finishBulk();
    for (std::size_t i = 0; i < DigestSet::kTailSize / 2; ++i) set.insert(Digest16{next(), next()});
    for (auto _ : state) benchmark::DoNotOptimize(set.contains(Digest16{next(), next()}));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayRecordLookup)->Arg(1'000'000)->Arg(10'000'000);

void BM_Fingerprint(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveClientKeys(endpoint);
    for (auto _ : state) benchmark::DoNotOptimize(fingerprintOf(*endpoint.getPublicKey()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fingerprint);

// range(0): fingerprints on the list; the client's is the last one.
void BM_AllowListCheck(benchmark::State& state) {
    bench::Loopback loopback;
    loopback.connectPair(true);
    const testsupport::WorkDir dir;
    const std::string path = dir.file("authorized_clients");
    std::string list = "# clients\n";
    for (int64_t i = 1; i < state.range(0); ++i)
        list += "SHA256:" + std::string(43, static_cast<char>('a' + i % 26)) + "\n";
    list += fingerprintOf(*loopback.serverEnd().getPeerPublicKey()) + "\n";
    testsupport::writeFile(path, list);
    AuthorizedClients allowList(path);
    for (auto _ : state) {
        if (allowList.refusalOf(*loopback.serverEnd().getPeerPublicKey()))
            state.SkipWithError("the listed client was refused");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowListCheck)->Arg(1)->Arg(100)->Arg(10000);

// Without the file, the check is a look at the clock, and once a second a
// failed lstat.
void BM_AllowListAbsent(benchmark::State& state) {
    bench::Loopback loopback;
    loopback.connectPair(true);
    AuthorizedClients allowList("no/such/authorized_clients");
    for (auto _ : state)
        benchmark::DoNotOptimize(allowList.refusalOf(*loopback.serverEnd().getPeerPublicKey()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowListAbsent);

}  // namespace

BENCHMARK_MAIN();
