// SPDX-License-Identifier: MIT
#include "BytePatterns.h"

#include <random>

namespace testsupport {

std::string alphabetPattern(std::size_t length) {
    std::string pattern(length, '\0');
    for (std::size_t i = 0; i < length; ++i) pattern[i] = static_cast<char>('A' + i % 26);
    return pattern;
}

std::string mixedBytes(std::size_t length, unsigned seed) {
    // 7 shares no factor with 256, so i * 7 passes through all 256 values before repeating; i >> 9
    // shifts the pattern by one every 512 bytes. Seeds that differ by 256 give the same string.
    std::string data(length, '\0');
    // The slow drift keeps the string from repeating every 256 bytes.
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7 + seed + (i >> 9)) & 0xFF);
    return data;
}

std::string randomBytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

}  // namespace testsupport
