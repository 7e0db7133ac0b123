// SPDX-License-Identifier: MIT
#include "Worker.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CloseQuietly.h"
#include "CommandWords.h"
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

std::atomic<bool> requestTextLogged{true};

// One line however many line ends the request holds, and never more than a
// few kilobytes however long it is.
std::string receivedLine(int workerId, const std::string& request) {
    if (!requestTextLogged.load(std::memory_order_relaxed))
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

// The reply is built beside the request, which is then freed before the reply
// goes out: at no time does the echo hold more than the two.
void echo(SessionChannel& connection, std::string& request) {
    std::string reply;
    reply.reserve(kEchoPrefixLength + request.size());
    reply.append(kEchoPrefix).append(request);
    std::string().swap(request);
    connection.send(reply);
}

// A body this small takes nothing from the budget: every session may hold
// one, a fixed amount beside the budget, and requests such as "exit" and
// "test" never wait behind large echoes.
constexpr std::size_t kUnbudgetedBody = 64 * 1024;

// The share of the message budget that echoing this body needs, taken before
// the body is read.
MessageBudget::Share shareForBody(std::size_t bodyLength) {
    if (bodyLength <= kUnbudgetedBody) return {};
    std::optional<MessageBudget::Share> share = messageBudget().take(echoCost(bodyLength));
    if (!share) throw SocketException("TCP: Message too large to hold.");
    return std::move(*share);
}

void reportBrokenSession(const std::string& reason) {
    logLine(reason);
    logLine("TCP: Client closed the connection unexpectedly");
}

// Every wait for the client's bytes gets the limit, in the kernel: a read
// that waits that long without a byte fails with EAGAIN.
void boundSilence(TCPSocket& connection, std::chrono::seconds limit) {
    if (limit.count() == 0) return;
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(limit.count());
    ::setsockopt(connection.getSocket(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

bool wentSilent() {
    const int error = TCPSocket::lastReadError();
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Answers requests until "exit". Returns on the end of the session, however
// it came; nothing a client sends escapes from here.
void serveRequests(SessionChannel& connection, int workerId, std::chrono::seconds idleLimit) {
    try {
        for (;;) {
            std::string request;
            // Held until the reply is out.
            MessageBudget::Share share;
            connection.receive(request, [&](std::size_t bodyLength) { share = shareForBody(bodyLength); });
            if (request == kExitCommand) {
                connection.send(kOkReply);
                return;
            }
            if (request == kTestCommand) {
                // Counted as it arrives: a payload of any size is never held,
                // and takes nothing from the budget.
                std::size_t length = connection.receiveAndCount();
                logLine("TCP: Received " + std::to_string(length) + " bytes");
                connection.send(kAckReply);
                continue;
            }
            logLine(receivedLine(workerId, request));
            echo(connection, request);
        }
    } catch (const SocketException& error) {
        if (wentSilent())
            logLine("TCP: Worker " + std::to_string(workerId) + ": nothing received for " +
                    std::to_string(idleLimit.count()) + " s, session ended");
        else
            reportBrokenSession(error.getMessage());
    } catch (const std::exception& error) {
        reportBrokenSession(std::string("TCP: Session failed: ") + error.what());
    } catch (...) {
        reportBrokenSession("TCP: Session failed");
    }
}

}  // namespace

void setRequestTextLogged(bool logged) { requestTextLogged.store(logged, std::memory_order_relaxed); }

void runSession(WorkerContext* context) {
    context->registry->awaitStart();
    mapLargeBlocksOnTheirOwn();
    boundSilence(*context->connection, context->idleLimit);
    serveRequests(*context->channel, context->workerId, context->idleLimit);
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
