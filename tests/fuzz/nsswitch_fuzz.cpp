// libFuzzer target for the switch file's "subid:" line: the input is a
// whole file. The deciding line and its word must be exactly those that a
// separate reading of the rules finds, and the word a name without blanks.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "subid/switch_line.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

bool starts_with_subid(std::string_view line) {
    constexpr std::string_view kKey = "subid:";
    if (line.size() < kKey.size()) return false;
    for (size_t i = 0; i < kKey.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != kKey[i]) return false;
    return true;
}

// The word of the first deciding line, or nothing when no line decides.
std::optional<std::string> reference_word(std::string_view text) {
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        // The line with its newline, which counts towards its length.
        const std::string_view line =
            text.substr(0, newline == std::string_view::npos ? newline : newline + 1);
        text.remove_prefix(line.size());
        if (line.size() < 8 || line[0] == '#' || !starts_with_subid(line)) continue;
        // Read as a C string: a NUL byte ends it.
        std::string_view rest = line.substr(6);
        rest = rest.substr(0, rest.find('\0'));
        const size_t begin = rest.find_first_not_of(" \t\n\v\f\r");
        if (begin == std::string_view::npos) continue;
        rest.remove_prefix(begin);
        return std::string(rest.substr(0, rest.find_first_of(" \n\t")));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    std::string copy(text);
    std::FILE *file = fmemopen(copy.data(), copy.size(), "r");
    if (file == nullptr) tarvik::fuzz::fail("fmemopen");
    {
        const tarvik::subid::SwitchLine line(file);
        const auto expected = reference_word(text);
        expect(line.decided() == expected.has_value(), "the wrong line decides");
        if (line.decided()) {
            expect(line.word() == *expected, "the deciding line gives another word");
            expect(
                line.word().find_first_of(std::string_view(" \t\n\0", 4)) == std::string_view::npos,
                "the word holds a blank");
        }
    }
    std::fclose(file);
    return 0;
}
