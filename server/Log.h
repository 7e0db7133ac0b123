// Console output of the server. Workers and the main thread log at the same
// time without a common lock, so every line goes out as a single write.
#pragma once

#include <string>

// Writes text followed by a line end to standard output in one write call.
// Text may hold any bytes, zero bytes and line breaks included.
void logLine(const std::string& text);
