// SPDX-License-Identifier: MIT
// The server's stop: a flag and a descriptor that last as long as the
// process, since an interrupt may come before the server exists or after it.
// Everything here is safe from any thread and from a signal handler.
#pragma once

namespace stoprequest {

// Made now, before any interrupt can ask for it.
void prepare();
// The interrupt's thread has the signal: set before its line goes out.
void noteInterruptTaken();
// Sets the flag, makes the descriptor readable and gives up any wait for a
// file lock.
void request();
bool requested();
// SIGINT waits, blocked, for the one thread that takes it; one already sent
// means the server is going, even before that thread has said so.
bool interruptOnItsWay();
// Readable once a stop is requested; never read, so it stays readable.
int descriptor();

}  // namespace stoprequest
