// SPDX-License-Identifier: MIT
// Console output of the server. Lines go into a queue that one writer thread
// empties onto standard output, so that no thread ever waits for the output
// to move: not the accept loop with the registry mutex held, not a worker,
// not an interrupt. Each line goes out in one write, in the order logged.
#pragma once

#include <chrono>
#include <string>

// Queues text followed by a line end. Text may hold any bytes, zero bytes and
// line breaks included. While the output is blocked and the queue is full,
// lines are dropped and counted; the count follows as a line of its own where
// they would have been, once the output moves again.
void logLine(std::string text);

// The same for a signal handler: takes no lock and allocates nothing. text
// must last as long as the process, as a string literal does.
void logLineFromSignal(const char* text);

// Waits until every queued line is out, but no longer than patience without
// any line going out: a blocked output must not keep the process from
// ending. Runs at exit as well.
void flushLog(std::chrono::milliseconds patience = std::chrono::milliseconds(300));

// After the server's last lines: sessions still open are cut off with the
// process, and their last words must not follow those lines. From here on
// logLine drops what it is given; lines already queued, and those of the
// interrupt, still go out.
void closeLog();

// False when the writer thread could not be started: each thread that logs
// then writes its line itself, waiting while the output is blocked.
bool logHasItsWriter();
