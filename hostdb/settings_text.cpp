#include "hostdb/settings_text.hpp"

#include <string_view>

namespace tarvik::hostdb {

namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Quotes let a value keep leading or trailing blanks ("Password: ").
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

void add_line(SettingValues &values, std::string_view line) {
    // Values are handed out as C strings, which a NUL byte would cut short:
    // such a line is malformed and sets nothing.
    if (line.find('\0') != std::string_view::npos) return;
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    const auto name_end = line.find_first_of(kBlanks);
    // A name without a value sets nothing: callers then get their default.
    if (name_end == std::string_view::npos) return;
    const std::string_view name = line.substr(0, name_end);
    const std::string_view value = unquote(trim(line.substr(name_end)));
    values.insert_or_assign(std::string(name), std::string(value));
}

}  // namespace

void read_settings(std::istream &in, SettingValues &values) {
    std::string line;
    while (std::getline(in, line)) add_line(values, line);
}

}  // namespace tarvik::hostdb
