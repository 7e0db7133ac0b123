#include "Worker.h"

#include <pthread.h>

#include <exception>
#include <string>

#include "Log.h"
#include "TCPServer.h"
#include "TCPSocket.h"

namespace {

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
            connection.receive(request);
            if (request == "exit") {
                connection.send("OK");
                return;
            }
            if (request == "test") {
                // Counted as it arrives: a payload of any size is never held.
                std::size_t length = connection.receiveAndCount();
                logLine("TCP: Received " + std::to_string(length) + " bytes");
                connection.send("ACK");
                continue;
            }
            logLine("TCP: Worker " + std::to_string(workerId) + " received: " + request);
            connection.send("You said: " + request);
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
    serveRequests(*context->connection, context->workerId);
    // Outside every try block: ending the thread unwinds its stack, which a
    // catch-all handler on the way would swallow and abort on.
    finishWorker(context);
}

void finishWorker(WorkerContext* context) {
    try {
        context->connection->close();
    } catch (const SocketException&) {
        // Not open any more; the teardown goes on regardless.
    }

    pthread_mutex_lock(context->mutex);
    if (registryClosed()) {
        // The server has shut down: the handle is freed and the owner gone.
        logLine("TCP: Worker " + std::to_string(context->workerId) + ": connection terminated");
    } else {
        leaveRegistry(*context);
    }
    pthread_mutex_unlock(context->mutex);
    pthread_cond_signal(context->condition);

    delete context->connection;
    delete context;
    --liveWorkerThreads;
    pthread_exit(nullptr);
}
