// SPDX-License-Identifier: MIT
// The system's words for an error number, for every part of the tree.
#pragma once

#include <string>

// strerror's text for error, safe on any thread: strerror may hand every
// thread the same buffer, strerror_r writes into the caller's.
std::string systemErrorText(int error);
