// SPDX-License-Identifier: MIT
// The tree's one trim, for lines of the files the programs read.
#pragma once

#include <string>
#include <string_view>

namespace securesocket {

// text without the characters of blanks at either end; empty when it holds
// nothing else. Each file names its own blanks: the allow-list takes spaces,
// tabs and carriage returns, the settings every character that leaves no
// visible trace.
inline std::string trimmed(const std::string& text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

}  // namespace securesocket
