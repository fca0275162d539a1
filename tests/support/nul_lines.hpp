#pragma once

#include <string>
#include <vector>

namespace tarvik::test {

// Files in which a NUL byte follows `before` in each place it can take:
// inside a line, at a line's end, and in a last line without newline; the
// line `record` stands beside it each time. Give `before` the text of a
// valid record, so that a reader that stops at the NUL is caught.
inline std::vector<std::string> files_with_nul(const std::string &before,
                                               const std::string &record) {
    const std::string nul(1, '\0');
    return {before + nul + "tail\n" + record + "\n", before + nul + "\n" + record + "\n",
            record + "\n" + before + nul + "tail"};
}

// The text as a write-back leaves it: every line ends in a newline.
inline std::string with_final_newline(const std::string &text) {
    return !text.empty() && text.back() == '\n' ? text : text + "\n";
}

}  // namespace tarvik::test
