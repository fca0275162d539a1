#pragma once
// For fuzz targets of the session readers: addenv and set_env, which the
// readers call with what they read, record their arguments instead of
// filling the session table (a target links session_support.cpp in place
// of the table); and site settings that name the scratch file.
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::fuzz {

// The session files are read into 1024-byte line buffers: a line and its
// newline must fit.
inline constexpr std::size_t kLongestLine = 1022;

// White space as the C library's readers see it, in the "C" locale.
inline bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

struct AddenvCall {
    std::string name;
    std::optional<std::string> value;  // none for a null value
    bool operator==(const AddenvCall &) const = default;
};

// The calls since the target last cleared them, in order.
std::vector<AddenvCall> &addenv_calls();
std::vector<std::vector<std::string>> &set_env_calls();

// Makes `text` ("NAME value" lines) the settings of the rest of the run.
// The settings reader reads a file once and keeps it, so the scratch file
// holds the settings only until they are read, and then each input.
void use_settings(const char *text);

}  // namespace tarvik::fuzz
