// SPDX-License-Identifier: MIT
// `server --check`: what a start in the working directory would make of its
// files, told without starting.
#pragma once

// Reads socket.conf and the key pair as a start would, read-only: takes no
// lock, makes, changes and moves no file, opens no socket. Each warning and
// each refusal is a line on standard error, and one line on standard output
// gives the verdict. Returns 1 when a start would be refused, else 0.
int checkStart();
