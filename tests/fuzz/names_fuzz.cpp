// libFuzzer target for the name checks and ID arguments: the first byte
// sets allow_bad_names (its lowest bit); the rest, up to a NUL byte, is the
// text given to each of is_valid_user_name, is_valid_group_name, get_uid
// and getrange. Each must answer as a separate reading of its rules says.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/identity.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// [a-z_][a-z0-9_-]*[$]?; with bad names allowed, anything that cannot
// break a line of an account file.
bool follows_rule(std::string_view name, bool bad_names_allowed) {
    if (bad_names_allowed) {
        for (const char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == ':' || byte < 0x20 || byte == 0x7f) return false;
        }
        return true;
    }
    if (name.ends_with('$')) name.remove_suffix(1);
    if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-')) return false;
    return true;
}

std::optional<uid_t> reference_uid(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value < 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uid_t>(value);
}

// A bound: decimal digits only (none stands for 0), within unsigned long.
std::optional<unsigned long> bound(std::string_view digits) {
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (digits.empty()) return 0;
    errno = 0;
    const unsigned long value = std::strtoul(std::string(digits).c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}

struct Range {
    int result = 0;
    bool has_min = false, has_max = false;
    unsigned long min = 7, max = 7;  // untouched unless written
    bool operator==(const Range &) const = default;
};

// The forms N, -N, N- and N-M; an empty text is N with the value 0.
Range reference_range(std::string_view text) {
    Range range;
    if (text.starts_with('-')) {
        const auto max = text.size() > 1 ? bound(text.substr(1)) : std::nullopt;
        if (max) range = {1, false, true, 7, *max};
        return range;
    }
    const size_t dash = text.find('-');
    const auto first = bound(text.substr(0, dash));
    if (!first) return range;
    if (dash == std::string_view::npos) return {1, true, true, *first, *first};
    const std::string_view rest = text.substr(dash + 1);
    if (rest.empty()) return {1, true, false, *first, 7};
    if (!is_digit(rest[0])) return range;
    range.has_min = true;
    range.min = *first;
    if (const auto second = bound(rest)) {
        range.result = 1;
        range.has_max = true;
        range.max = *second;
    }
    return range;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool bad_names_allowed = (data[0] & 1) != 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

    allow_bad_names = bad_names_allowed;
    const bool rule = follows_rule(text, bad_names_allowed);
    expect(is_valid_user_name(text.c_str()) == (text.size() <= 32 && rule),
           "is_valid_user_name answers wrongly");
    expect(is_valid_group_name(text.c_str()) == (text.size() <= 16 && rule),
           "is_valid_group_name answers wrongly");

    uid_t uid = 7;
    const auto expected_uid = reference_uid(text);
    expect((get_uid(text.c_str(), &uid) == 1) == expected_uid.has_value(),
           "get_uid accepts the wrong texts");
    expect(uid == expected_uid.value_or(7), "get_uid stores the wrong UID");

    Range range;
    range.result = getrange(text.c_str(), &range.min, &range.has_min, &range.max, &range.has_max);
    expect(range == reference_range(text), "getrange answers wrongly");
    return 0;
}
