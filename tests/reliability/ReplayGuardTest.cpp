// SPDX-License-Identifier: MIT
// The server's replay checks with a replay guard of this test's own, kept in
// memory, plugged in where the server chooses its engine: a recorded session
// replayed, a guard that can admit nothing, an answer that comes later from
// another thread while other exchanges go on, one that never comes, and a
// refusal of the guard's own. The server runs in this process, on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "CapturedStdout.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Process.h"
#include "ReplayGuard.h"
#include "Replays.h"
#include "TCPServer.h"

namespace {

using namespace reliability;
using Verdict = ReplayGuard::Verdict;

// What the test steers and reads; the guard itself belongs to the server.
struct Control {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> seen;
    // Blocks refused as the guard's own refusal, neither admitted nor replayed.
    std::set<std::string> refusedOutright;
    bool away = false;
    // Answers wait until released; none is given meanwhile.
    bool holding = false;
    int turnedAway = 0;
    int expired = 0;
    int answeredLater = 0;

    Verdict decide(const std::string& block) {
        if (refusedOutright.count(block) != 0) return Verdict::refused;
        return seen.insert(block).second ? Verdict::admitted : Verdict::replayed;
    }
    void set(bool Control::*flag, bool value) {
        {
            std::lock_guard<std::mutex> guard(lock);
            this->*flag = value;
        }
        changed.notify_all();
    }
    int count(int Control::*counter) {
        std::lock_guard<std::mutex> guard(lock);
        return this->*counter;
    }
};

// Every other block is answered at once; the rest on a thread of the
// guard's own, which hands its answer to the loop through the loop's poster.
class MemoryGuard : public ReplayGuard {
public:
    MemoryGuard(const ReplayGuardPlace& place, std::shared_ptr<Control> control)
        : poster(place.loop.poster()), control(std::move(control)), answerer([this] { answerLater(); }) {}
    ~MemoryGuard() override {
        {
            std::lock_guard<std::mutex> guard(control->lock);
            stopping = true;
        }
        control->changed.notify_all();
        answerer.join();
    }

    bool available() const override {
        std::lock_guard<std::mutex> guard(control->lock);
        return !control->away;
    }
    void turnedAway() override {
        std::lock_guard<std::mutex> guard(control->lock);
        ++control->turnedAway;
    }
    std::unique_ptr<Admission> submit(const std::string& block, std::function<void()> decided) override {
        auto answer = std::make_shared<Answer>(Answer{Verdict::pending, std::move(decided), false});
        std::lock_guard<std::mutex> guard(control->lock);
        if (++submitted % 2 == 1 && !control->holding) {
            answer->verdict = control->decide(block);
        } else {
            queue.push_back({block, answer});
            control->changed.notify_all();
        }
        return std::make_unique<MemoryAdmission>(answer, *control);
    }
    void finishBursts() override {}

private:
    // The loop's thread alone reads and writes it.
    struct Answer {
        Verdict verdict;
        std::function<void()> decided;
        bool gone;
    };
    class MemoryAdmission : public Admission {
    public:
        MemoryAdmission(std::shared_ptr<Answer> answer, Control& control)
            : answer(answer), control(control) {}
        ~MemoryAdmission() override { answer->gone = true; }
        Verdict verdict() const override { return answer->verdict; }
        void expired(Clock::time_point) override {
            std::lock_guard<std::mutex> guard(control.lock);
            ++control.expired;
        }

    private:
        std::shared_ptr<Answer> answer;
        Control& control;
    };
    struct Job {
        std::string block;
        std::shared_ptr<Answer> answer;
    };

    void answerLater() {
        std::unique_lock<std::mutex> guard(control->lock);
        for (;;) {
            control->changed.wait(guard,
                                  [this] { return stopping || (!queue.empty() && !control->holding); });
            if (stopping) return;
            Job job = std::move(queue.front());
            queue.pop_front();
            const Verdict verdict = control->decide(job.block);
            ++control->answeredLater;
            poster.post([answer = job.answer, verdict] {
                if (answer->gone) return;
                answer->verdict = verdict;
                const std::function<void()> decided = answer->decided;
                decided();
            });
        }
    }

    const EventLoop::Poster poster;
    const std::shared_ptr<Control> control;
    std::deque<Job> queue;
    int submitted = 0;
    bool stopping = false;
    std::thread answerer;
};

// The server of this test, in a working directory of its own.
class InProcessServer {
public:
    explicit InProcessServer(std::shared_ptr<Control> control) : port(freePort()), agentPort(freePort()) {
        previousDirectory = ::getcwd(nullptr, 0);
        if (::chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "chdir";
        ServerSettings settings;
        settings.agentPort = agentPort;
        running = std::async(std::launch::async, [this, settings, control] {
            server.run("127.0.0.1", port, settings, [control](const ReplayGuardPlace& place) {
                return std::make_unique<MemoryGuard>(place, control);
            });
        });
    }
    ~InProcessServer() {
        stop();
        if (::chdir(previousDirectory) != 0) ADD_FAILURE() << "chdir back";
        std::free(previousDirectory);
    }
    bool listening() {
        const auto until = std::chrono::steady_clock::now() + bounded(60s);
        while (std::chrono::steady_clock::now() < until) {
            if (listensOn(::getpid(), port) && listensOn(::getpid(), agentPort)) return true;
            if (running.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return false;
        }
        return false;
    }
    CryptoPP::RSAFunction publicKey() const {
        CryptoPP::RSAFunction key;
        TCPSocket::loadKey(dir.file("bin/public.key"), &key);
        return key;
    }
    // A server that does not end within the bound leaves the process no way
    // to go on.
    void stop() {
        if (!running.valid()) return;
        TCPServer::stop();
        if (running.wait_for(bounded(30s)) != std::future_status::ready) {
            ADD_FAILURE() << "the server did not stop";
            std::_Exit(1);
        }
        running.get();
    }

    const int port;
    const int agentPort;

private:
    WorkDir dir;
    char* previousDirectory = nullptr;
    TCPServer server;
    std::future<void> running;
};

bool served(int port, const std::string& request) {
    auto client = inSession(port);
    return client->request(request) == kEchoPrefix + request && client->request(kExitCommand) == kOkReply;
}

// The fingerprints of the replaying attackers, whose lines the log must
// hold: those two lines and no more, none for the guard's own refusal.
struct Fingerprints {
    std::string firstAttacker;
    std::string secondAttacker;
};

// The replays the bursts of their refusals counted.
long replaysCountedIn(const std::string& lines) {
    long count = 0;
    for (const std::string& line : testsupport::linesOf(lines)) {
        const long counted = testsupport::loglines::numberBetween(
            line, "TCP: Refused ", " connections: " + testsupport::loglines::kReplayedSessionKey);
        if (counted > 0) count += counted;
    }
    return count;
}

void checkReplays(InProcessServer& server, Control& control, Fingerprints& seen) {
    // Two sessions, one answered at once and one later: a replay of each is
    // refused, whichever way its first admission came.
    const RecordedSession first = recordSession(server.port, server.publicKey());
    const RecordedSession second = recordSession(server.port, server.publicKey());
    seen.firstAttacker = fingerprintOf(replayTo(server.port, first)->ownPublicKey());
    seen.secondAttacker = fingerprintOf(replayTo(server.port, second)->ownPublicKey());
    EXPECT_GE(control.count(&Control::answeredLater), 1);

    // A guard that can admit nothing: clients go before the public key, the
    // balancer is told to drain, and all is as before once it is back.
    control.set(&Control::away, true);
    expectRefusedBeforeThePublicKey(server.port);
    EXPECT_EQ(agentAnswer(server.agentPort), "drain\n");
    EXPECT_EQ(control.count(&Control::turnedAway), 1);
    control.set(&Control::away, false);
    EXPECT_EQ(agentAnswer(server.agentPort).rfind("maxconn:", 0), 0u);
    EXPECT_TRUE(served(server.port, "back"));

    // An answer held up holds no other exchange: another client reaches its
    // block meanwhile, and both are served once the answers come.
    control.set(&Control::holding, true);
    auto waiting = pastServerBlock(server.port);
    waiting->sendOwnBlock();
    Peer other(server.port);
    const bool otherReachedItsBlock =
        other.receiveServerKey() && other.sendOwnKey() && other.receiveServerBlock();
    EXPECT_TRUE(otherReachedItsBlock) << "an answer held up stopped another exchange";
    EXPECT_FALSE(waiting->closedByServer(Millis(0)));
    control.set(&Control::holding, false);
    EXPECT_EQ(waiting->request("first"), kEchoPrefix + std::string("first"));
    if (otherReachedItsBlock) {
        other.sendOwnBlock();
        EXPECT_EQ(other.request("second"), kEchoPrefix + std::string("second"));
    }

    // The guard's own refusal drops the client after its block, without the
    // replay's line.
    auto refused = pastServerBlock(server.port);
    const std::string block = oaepEncrypt(server.publicKey(), refused->ownKey() + " " + refused->ownIV());
    {
        std::lock_guard<std::mutex> guard(control.lock);
        control.refusedOutright.insert(block);
    }
    EXPECT_TRUE(refused->sendRaw(block));
    EXPECT_TRUE(refused->closedByServer(bounded(30s)));
    EXPECT_EQ(refused->bytesSeen(), 0u);

    // An answer that never comes: the exchange ends at its deadline, and the
    // guard hears of it.
    control.set(&Control::holding, true);
    auto abandoned = pastServerBlock(server.port);
    abandoned->sendOwnBlock();
    EXPECT_TRUE(abandoned->closedByServer(bounded(60s)));
    EXPECT_EQ(control.count(&Control::expired), 1);
    control.set(&Control::holding, false);
}

TEST(ReplayGuard, AGuardOfTheTestsOwnRunsTheServersReplayChecks) {
    auto control = std::make_shared<Control>();
    Fingerprints seen;
    CapturedStdout log;
    {
        InProcessServer server(control);
        if (server.listening())
            checkReplays(server, *control, seen);
        else
            ADD_FAILURE() << "the server does not listen";
    }
    const std::string lines = log.finish();
    // What went to the captured standard output, this test's failures too.
    if (HasFailure()) std::cerr << lines;
    namespace loglines = testsupport::loglines;
    // The first refusal of a burst names its client; the burst counts both.
    EXPECT_NE(lines.find(loglines::refusedReplay(seen.firstAttacker) + "\n"), std::string::npos);
    EXPECT_EQ(replaysCountedIn(lines), 2);
}

}  // namespace
