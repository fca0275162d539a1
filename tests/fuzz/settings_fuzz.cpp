// libFuzzer target for the settings file: the input is a whole file. The
// settings read must be exactly those of its well-formed lines, the last
// line for a name winning, with names and values that C callers can use.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "hostdb/settings_text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

constexpr std::string_view kBlanks = " \t\r\v\f";

bool is_blank(char c) {
    return kBlanks.find(c) != std::string_view::npos;
}

// One line's setting, read a character at a time.
void reference_line(std::string_view line, tarvik::hostdb::SettingValues &values) {
    if (line.find('\0') != std::string_view::npos) return;
    size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size() || line[at] == '#') return;
    const size_t name_begin = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    const std::string name(line.substr(name_begin, at - name_begin));
    while (at < line.size() && is_blank(line[at])) ++at;
    size_t end = line.size();
    while (end > at && is_blank(line[end - 1])) --end;
    if (at == end) return;
    std::string value(line.substr(at, end - at));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    values[name] = value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    std::istringstream in{std::string(text)};
    tarvik::hostdb::SettingValues values;
    tarvik::hostdb::read_settings(in, values);

    tarvik::hostdb::SettingValues expected;
    for (const std::string_view line : tarvik::fuzz::lines_of(text)) reference_line(line, expected);
    expect(values == expected, "the settings read differ from the file's lines");
    for (const auto &[name, value] : values) {
        expect(!name.empty() && name.front() != '#', "a setting has no usable name");
        for (const char c : name)
            expect(!is_blank(c) && c != '\n' && c != '\0', "a name holds a blank");
        expect(value.find_first_of(std::string_view("\n\0", 2)) == std::string::npos,
               "a value holds a line end or NUL byte");
    }
    return 0;
}
