// SPDX-License-Identifier: MIT
#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket or file a program opens later takes the place of a standard
// stream and receives its output. Programs call it first thing in main.
void reserveStandardStreams();
