// SPDX-License-Identifier: MIT
#include "Worker.h"

#include <malloc.h>
#include <pthread.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CloseQuietly.h"
#include "Log.h"
#include "MessageBudget.h"
#include "TCPServer.h"
#include "TCPSocket.h"
#include "WorkerRegistry.h"

namespace {

// A request is logged up to this many bytes, then its length.
constexpr std::size_t kLoggedRequestBytes = 1024;
// Blocks from this size on are mapped on their own and unmapped when freed.
// Left to itself the allocator raises this bound up to 32 MiB after the first
// large message, and then keeps the memory of every later message below it in
// the heap of the worker's arena, resident for as long as the process lives.
constexpr std::size_t kMappedFromBytes = 1 << 20;
const std::string kEchoPrefix = "You said: ";

// One line however many line ends the request holds, and never more than a
// few kilobytes however long it is.
std::string receivedLine(int workerId, const std::string& request) {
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
void echo(TCPSocket& connection, std::string& request) {
    std::string reply;
    reply.reserve(kEchoPrefix.size() + request.size());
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

// Answers requests until "exit". Returns on the end of the session, however
// it came; nothing a client sends escapes from here.
void serveRequests(TCPSocket& connection, int workerId) {
    try {
        for (;;) {
            std::string request;
            // Held until the reply is out.
            MessageBudget::Share share;
            connection.receive(request, [&](std::size_t bodyLength) { share = shareForBody(bodyLength); });
            if (request == "exit") {
                connection.send("OK");
                return;
            }
            if (request == "test") {
                // Counted as it arrives: a payload of any size is never held,
                // and takes nothing from the budget.
                std::size_t length = connection.receiveAndCount();
                logLine("TCP: Received " + std::to_string(length) + " bytes");
                connection.send("ACK");
                continue;
            }
            logLine(receivedLine(workerId, request));
            echo(connection, request);
        }
    } catch (const SocketException& error) {
        reportBrokenSession(error.getMessage());
    } catch (const std::exception& error) {
        reportBrokenSession(std::string("TCP: Session failed: ") + error.what());
    } catch (...) {
        reportBrokenSession("TCP: Session failed");
    }
}

void leaveRegistry(WorkerContext& context) {
    TCPServer& owner = *context.owner;
    owner.setActiveWorkers(owner.getActiveWorkers() - 1);
    logLine("TCP: Worker " + std::to_string(context.workerId) + ": connection terminated");
    owner.getRunningThreads().remove(context.threadHandle);
    owner.getStoppedThreads().push_back(context.threadHandle);
}

}  // namespace

void* workerMain(void* argument) {
    auto* context = static_cast<WorkerContext*>(argument);
    mapLargeBlocksOnTheirOwn();
    serveRequests(*context->connection, context->workerId);
    // Outside every try block: ending the thread unwinds its stack, which a
    // catch-all handler on the way would swallow and abort on.
    finishWorker(context);
}

void finishWorker(WorkerContext* context) {
    // Whatever the close finds, the teardown goes on.
    closeQuietly(*context->connection);

    pthread_mutex_lock(context->mutex);
    if (workerRegistry().isClosed()) {
        // The server has shut down: the handle is freed and the owner gone.
        logLine("TCP: Worker " + std::to_string(context->workerId) + ": connection terminated");
    } else {
        leaveRegistry(*context);
    }
    pthread_mutex_unlock(context->mutex);
    pthread_cond_signal(context->condition);

    delete context->connection;
    delete context;
    workerRegistry().threadEnded();
    pthread_exit(nullptr);
}
