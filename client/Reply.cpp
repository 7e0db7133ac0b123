// SPDX-License-Identifier: MIT
#include "Reply.h"

#include "TCPSocket.h"

namespace {

// Bounds the wait for a reply by one process-wide limit, read afresh at each call.
std::chrono::milliseconds limit = kDefaultReplyTimeLimit;

}  // namespace

void setReplyTimeLimit(std::chrono::milliseconds newLimit) { limit = newLimit; }

std::chrono::milliseconds replyTimeLimit() { return limit; }

void receiveReply(TCPSocket& connection, std::string& reply) {
    // Needs a name: an unnamed temporary would be destroyed before receive runs.
    ReadDeadline bounded(connection, limit);
    connection.receive(reply);
}
