// SPDX-License-Identifier: MIT
// `server --check`: what a start in the working directory would make of its
// files and its ports, told without starting.
#pragma once

// Reads socket.conf, the key pair, the replay record and, with a tls-port,
// the TLS identity as a start would, read-only: takes no lock, makes,
// changes and moves no file. Each port a start would listen on is bound and
// let go at once, never listened on. Each warning and each refusal is a line
// on standard error, and one line on standard output gives the verdict.
// Returns 1 when a start would be refused, else 0.
int checkStart();
