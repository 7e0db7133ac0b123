// SPDX-License-Identifier: MIT
// The server's stop: a flag and a descriptor that last as long as the
// process, since an interrupt may come before the server exists or after it.
// Everything here is safe from any thread and from a signal handler.
#pragma once

#include <string>

namespace stoprequest {

// Made now, before any interrupt can ask for it.
void prepare();
// The interrupt's thread has the signal: set before its line goes out.
void noteInterruptTaken();
// Sets the flag, makes the descriptor readable and gives up any wait for a
// file lock.
void request();
bool requested();
// SIGINT and SIGTERM wait, blocked, for the one thread that takes them; one
// already sent means the server is going, even before that thread has said so.
bool interruptOnItsWay();
// Readable once a stop is requested; never read, so it stays readable.
int descriptor();

// The loop serves clients from now on: a graceful stop is its business,
// and gracefulLine says that one has begun.
void noteServing(std::string gracefulLine);
const std::string& gracefulLine();
// SIGTERM's stop: announce runs before the loop hears of it, so that its
// line comes first. False, with nothing done, when the loop does not serve
// yet or a graceful stop was already asked: the caller then stops at once.
bool requestGraceful(void (*announce)());
bool gracefulRequested();
// Readable once a graceful stop is requested; never read.
int gracefulDescriptor();

}  // namespace stoprequest
