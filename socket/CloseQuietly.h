// SPDX-License-Identifier: MIT
// Closing a socket where nothing is left to report a failure to.
#pragma once

class TCPSocket;

// Closes the socket if it is open, for a caller that has nobody to tell
// about a failure.
void closeQuietly(TCPSocket& socket);
