// Reading of socket.conf, the server's listening address and port.
#pragma once

#include <string>

// Reads socket.conf from the current directory. Sets address to "" and port to
// 0 first, then to the last bind-ip and port values read. Returns true when
// the file was read and the address is not empty and the port not 0.
bool loadConfig(std::string& address, int& port);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
