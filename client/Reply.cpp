// SPDX-License-Identifier: MIT
#include "Reply.h"

#include "SessionChannel.h"

namespace {

// One limit shared by every session; receiveReply reads it at each call, so a change counts from
// the next reply on.
std::chrono::milliseconds limit = kDefaultReplyTimeLimit;

}  // namespace

void setReplyTimeLimit(std::chrono::milliseconds newLimit) { limit = newLimit; }

std::chrono::milliseconds replyTimeLimit() { return limit; }

void receiveReply(SessionChannel& channel, std::string& reply) {
    // Named, so that it lives until receive has returned.
    ReadDeadline bounded(channel.connection(), limit);
    channel.receive(reply);
}
