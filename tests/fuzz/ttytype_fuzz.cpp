// libFuzzer target for the terminal-type lookup: the input is the
// terminal-type file, in which the terminal line of each of the first lines
// is looked up, and one that no line names. TERM must be added exactly
// when, and with the type that, a separate reading of the file's rules
// says, and only ever as one word.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/session.h"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/session_support.hpp"

namespace {

using tarvik::fuzz::expect;
using tarvik::fuzz::is_space;
using tarvik::fuzz::kLongestLine;

// The next word of text (as "%s" takes it), or an empty view at its end.
std::string_view next_word(std::string_view &text) {
    size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !is_space(text[end])) ++end;
    const std::string_view word = text.substr(start, end - start);
    text.remove_prefix(end);
    return word;
}

// The type of the first line "type line" whose second word is `port`.
// Comments, lines too long for the buffer and lines holding a NUL byte are
// no lines; a match on a last line without newline meets the end of the
// file and is not used.
std::optional<std::string> expected_type(std::string_view file, const std::string &port) {
    const auto lines = tarvik::fuzz::lines_of(file);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view rest = lines[i];
        if (rest.size() > kLongestLine || rest.find('\0') != std::string_view::npos ||
            rest.starts_with('#'))
            continue;
        const std::string_view type = next_word(rest);
        const std::string_view line = next_word(rest);
        if (type.empty() || line.empty() || line != port) continue;
        const bool has_newline = i + 1 < lines.size() || file.back() == '\n';
        if (!has_newline) return std::nullopt;
        return std::string(type);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A TERM of the process would stop every lookup.
    unsetenv("TERM");
    tarvik::fuzz::use_settings(("TTYTYPE_FILE " + tarvik::fuzz::scratch_file() + "\n").c_str());
    return 0;
}

void check_lookup(std::string_view file, const std::string &port) {
    auto &calls = tarvik::fuzz::addenv_calls();
    calls.clear();
    ttytype(port.c_str());
    expect(calls.size() <= 1, "ttytype adds more than one variable");
    const auto expected = expected_type(file, port);
    expect(calls.empty() == !expected.has_value(), "ttytype adds TERM on the wrong lines");
    if (calls.empty()) return;
    const std::string &type = calls[0].value.value_or("");
    expect(calls[0].name == "TERM" && !type.empty(), "ttytype adds another variable than TERM");
    expect(std::none_of(type.begin(), type.end(), is_space), "the terminal type is no word");
    expect(type == *expected, "ttytype finds another type");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view file = tarvik::fuzz::text_of(data, size);
    tarvik::fuzz::write_scratch_file(file);
    std::vector<std::string> ports = {"tty-named-by-no-line"};
    for (std::string_view line : tarvik::fuzz::lines_of(file)) {
        if (ports.size() > 8) break;
        next_word(line);
        // The caller's terminal line is a C string.
        const std::string_view port = next_word(line);
        ports.emplace_back(port.substr(0, port.find('\0')));
    }
    for (const std::string &port : ports) check_lookup(file, port);
    return 0;
}
