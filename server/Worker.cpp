// SPDX-License-Identifier: MIT
#include "Worker.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "CloseQuietly.h"
#include "CommandWords.h"
#include "Endpoints.h"
#include "Log.h"
#include "MessageBudget.h"
#include "TCPSocket.h"

namespace {

// A request is logged up to this many bytes, then its length.
constexpr std::size_t kLoggedRequestBytes = 1024;
// Blocks from this size on are mapped on their own and unmapped when freed.
// Left to itself the allocator raises this bound up to 32 MiB after the first
// large message, and then keeps the memory of every later message below it in
// the heap of the worker's arena, resident for as long as the process lives.
constexpr std::size_t kMappedFromBytes = 1 << 20;

// One line however many line ends the request holds, and never more than a
// few kilobytes however long it is.
std::string receivedLine(int workerId, const std::string& request, bool logText) {
    if (!logText)
        return "TCP: Worker " + std::to_string(workerId) + " received " + std::to_string(request.size()) +
               " bytes";
    std::string line = "TCP: Worker " + std::to_string(workerId) + " received: " +
                       printableText(std::string_view(request).substr(0, kLoggedRequestBytes));
    if (request.size() > kLoggedRequestBytes) line += " ... (" + std::to_string(request.size()) + " bytes)";
    return line;
}

// Large messages are then given back to the system as soon as they are freed.
void mapLargeBlocksOnTheirOwn() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedFromBytes)); });
}

// A body this small takes nothing from the budget: every session may hold
// one, a fixed amount beside the budget, and requests such as "exit" and
// "test" never wait behind large echoes.
constexpr std::size_t kUnbudgetedBody = 64 * 1024;

// A wait for room in the budget that ended the session: the line that says
// which bound ended it, and whether the client had gone.
struct NoRoom {
    std::string line;
    bool clientLeft;
};

// The share of the message budget that echoing this body needs, taken before
// the body is read. The wait ends once the client has gone, and within the
// idle limit; the time spent in it is the server's, not the client's.
MessageBudget::Share shareForBody(std::size_t bodyLength, TCPSocket& connection, int workerId,
                                  const SessionRules& rules) {
    if (bodyLength <= kUnbudgetedBody) return {};
    MessageBudget::Wait wait;
    if (rules.idleLimit.count() > 0) wait.until = std::chrono::steady_clock::now() + rules.idleLimit;
    wait.abandoned = [&connection] { return securesocket::peerHasGone(connection); };
    std::variant<MessageBudget::Share, MessageBudget::Refusal> taken =
        messageBudget().take(echoCost(bodyLength), wait);
    securesocket::restartPace(connection);
    if (MessageBudget::Share* share = std::get_if<MessageBudget::Share>(&taken)) return std::move(*share);
    switch (std::get<MessageBudget::Refusal>(taken)) {
        case MessageBudget::Refusal::neverFits:
            break;
        case MessageBudget::Refusal::ranOut:
            throw NoRoom{"TCP: Worker " + std::to_string(workerId) + ": no room for its message within " +
                             std::to_string(rules.idleLimit.count()) + " s, session ended",
                         false};
        case MessageBudget::Refusal::abandoned:
            throw NoRoom{"TCP: Client left while its message waited for room", true};
    }
    throw SocketException("TCP: Message too large to hold.");
}

void reportBrokenSession(const std::string& reason) {
    logLine(reason);
    logLine("TCP: Client closed the connection unexpectedly");
}

// What the session is doing, for the line that says which bound ended it.
enum class Moving { request, reply };

// The line of a session that one of the connection's bounds ended; empty
// for any other failure.
std::string boundLine(int workerId, Moving moving, const SessionRules& rules) {
    const std::string reason = lastFailureReason();
    const std::string worker = "TCP: Worker " + std::to_string(workerId);
    if (reason == kReadTimedOut)
        return worker + ": nothing received for " + std::to_string(rules.idleLimit.count()) +
               " s, session ended";
    if (reason != kTooSlow) return "";
    return worker +
           (moving == Moving::request ? ": request arrived slower than " : ": reply taken slower than ") +
           std::to_string(rules.minRate) + " bytes a second, session ended";
}

// The session's side of the rules: the connection keeps them, and each whole
// message moved starts the wait for the next one.
class PacedSession {
public:
    PacedSession(SessionChannel& channel, int workerId, const SessionRules& rules)
        : channel(channel), workerId(workerId), rules(rules) {
        const std::chrono::seconds window = sessionWindow(rules);
        const std::uint64_t perWindow =
            rules.minRate > UINT64_MAX / static_cast<std::uint64_t>(window.count())
                ? UINT64_MAX
                : rules.minRate * static_cast<std::uint64_t>(window.count());
        securesocket::setMessagePace(channel.connection(), rules.idleLimit, perWindow, window);
    }

    void receive(std::string& request, MessageBudget::Share& share) {
        moving = Moving::request;
        channel.receive(request, [&](std::size_t bodyLength) {
            share = shareForBody(bodyLength, channel.connection(), workerId, rules);
        });
        securesocket::restartPace(channel.connection());
    }
    std::size_t receiveAndCount() {
        moving = Moving::request;
        const std::size_t length = channel.receiveAndCount();
        securesocket::restartPace(channel.connection());
        return length;
    }
    void send(const std::string& reply) {
        moving = Moving::reply;
        channel.send(reply);
        securesocket::restartPace(channel.connection());
    }
    Moving now() const { return moving; }

private:
    SessionChannel& channel;
    const int workerId;
    const SessionRules& rules;
    Moving moving = Moving::request;
};

// The reply is built beside the request, which is then freed before the reply
// goes out: at no time does the echo hold more than the two.
void echo(PacedSession& session, std::string& request) {
    std::string reply;
    reply.reserve(kEchoPrefixLength + request.size());
    reply.append(kEchoPrefix).append(request);
    std::string().swap(request);
    session.send(reply);
}

// Answers requests until "exit". Returns on the end of the session, however
// it came; nothing a client sends escapes from here.
void serveRequests(SessionChannel& channel, int workerId, const SessionRules& rules) {
    PacedSession session(channel, workerId, rules);
    try {
        for (;;) {
            std::string request;
            // Held until the reply is out.
            MessageBudget::Share share;
            session.receive(request, share);
            if (request == kExitCommand) {
                session.send(kOkReply);
                return;
            }
            if (request == kTestCommand) {
                // Counted as it arrives: a payload of any size is never held,
                // and takes nothing from the budget.
                std::size_t length = session.receiveAndCount();
                logLine("TCP: Received " + std::to_string(length) + " bytes");
                session.send(kAckReply);
                continue;
            }
            logLine(receivedLine(workerId, request, rules.logMessages));
            echo(session, request);
        }
    } catch (const SocketException& error) {
        const std::string line = boundLine(workerId, session.now(), rules);
        if (!line.empty())
            logLine(line);
        else
            reportBrokenSession(error.getMessage());
    } catch (const NoRoom& noRoom) {
        if (noRoom.clientLeft)
            reportBrokenSession(noRoom.line);
        else
            logLine(noRoom.line);
    } catch (const std::exception& error) {
        reportBrokenSession(std::string("TCP: Session failed: ") + error.what());
    } catch (...) {
        reportBrokenSession("TCP: Session failed");
    }
}

}  // namespace

std::chrono::seconds sessionWindow(const SessionRules& rules) {
    constexpr std::chrono::seconds kLongestWindow{10};
    return rules.idleLimit.count() > 0 ? std::min(rules.idleLimit, kLongestWindow) : kLongestWindow;
}

void runSession(WorkerContext* context) {
    context->registry->awaitStart();
    mapLargeBlocksOnTheirOwn();
    serveRequests(*context->channel, context->workerId, context->rules);
    finishWorker(context);
}

void finishWorker(WorkerContext* context) {
    // Whatever the close finds, the teardown goes on.
    if (context->channel) context->channel->close();
    closeQuietly(*context->connection);
    const std::shared_ptr<WorkerRegistry> registry = context->registry;
    registry->sessionEnded(context->workerId, context->source);
    delete context;
    registry->threadEnded();
}
