#pragma once
// Files that list names one per line (user names, shells, terminals).

#include <cstdio>
#include <cstring>
#include <optional>

namespace tarvik::session {

// Whether a line of the file at path satisfies match; nullopt when the file
// cannot be opened. Lines are read in pieces of up to 1023 characters. Only
// a newline is cut: a last line without one keeps its last character.
template <class Match>
std::optional<bool> file_has_line(const char *path, Match &&match) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) return std::nullopt;
    char line[1024];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        found = match(static_cast<const char *>(line));
    }
    std::fclose(file);
    return found;
}

}  // namespace tarvik::session
