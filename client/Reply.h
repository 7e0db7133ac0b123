// SPDX-License-Identifier: MIT
// The client's wait for each reply of the server, bounded so that a server
// that stops answering in mid-session cannot keep the client for ever.
#pragma once

#include <chrono>
#include <string>

class SessionChannel;

// Long enough for the reply to a 2 GB "test" on a slow link: the server
// answers once the whole payload has arrived and been decrypted.
constexpr std::chrono::seconds kDefaultReplyTimeLimit{600};

void setReplyTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds replyTimeLimit();

// receive, failing once the limit has passed without the whole reply.
void receiveReply(SessionChannel& channel, std::string& reply);
