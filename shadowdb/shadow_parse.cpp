// Parsing of shadow lines: "name:password:lastchg:min:max:warn:inact:expire:flag",
// or the older five-field form "name:password:lastchg:min:max".

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "shadowdb/parse.hpp"
#include "tarvik/shadow.h"

// The record is the platform's where it has one, else ours (the device has
// none): both must have this layout, the one callers compiled against
// either share (64-bit numbers, texts first).
static_assert(std::is_standard_layout_v<spwd>);
static_assert(sizeof(spwd) == 72);
static_assert(offsetof(spwd, sp_namp) == 0);
static_assert(offsetof(spwd, sp_pwdp) == 8);
static_assert(offsetof(spwd, sp_lstchg) == 16);
static_assert(offsetof(spwd, sp_min) == 24);
static_assert(offsetof(spwd, sp_max) == 32);
static_assert(offsetof(spwd, sp_warn) == 40);
static_assert(offsetof(spwd, sp_inact) == 48);
static_assert(offsetof(spwd, sp_expire) == 56);
static_assert(offsetof(spwd, sp_flag) == 64);
static_assert(std::is_same_v<decltype(spwd::sp_lstchg), long>);
static_assert(std::is_same_v<decltype(spwd::sp_flag), unsigned long>);

namespace {

constexpr int kMaxFields = 9;

// One parser's static storage: a line buffer and the record pointing into it.
class ShadowParser {
  public:
    spwd *parse(const char *line);

  private:
    int split(char *fields[kMaxFields]);
    bool set_aging(char *const fields[], int first, int last);

    char buffer_[tarvik::shadowdb::kShadowLineSize] = {};
    spwd record_{};
};

// Splits the buffer in place at ':'; returns the field count, or -1 when a
// tenth field follows the ninth. Eight fields leave an empty ninth (flag).
int ShadowParser::split(char *fields[kMaxFields]) {
    char *position = buffer_;
    int count = 0;
    while (*position != '\0' && count < kMaxFields) {
        fields[count++] = position;
        position += std::strcspn(position, ":");
        if (*position == ':') *position++ = '\0';
    }
    if (count == kMaxFields - 1) fields[count++] = position;
    if (*position != '\0') return -1;
    return count;
}

// Aging fields: empty is -1 (unset); otherwise a number that is not negative.
bool ShadowParser::set_aging(char *const fields[], int first, int last) {
    long *const targets[] = {&record_.sp_lstchg, &record_.sp_min,   &record_.sp_max,
                             &record_.sp_warn,   &record_.sp_inact, &record_.sp_expire};
    for (int i = first; i <= last; ++i) {
        long *target = targets[i - 2];
        if (*fields[i] == '\0') {
            *target = -1;
        } else if (getlong(fields[i], target) == 0 || *target < 0) {
            return false;
        }
    }
    return true;
}

spwd *ShadowParser::parse(const char *line) {
    const std::size_t length = strnlen(line, sizeof buffer_);
    if (length >= sizeof buffer_) return nullptr;
    std::memcpy(buffer_, line, length + 1);
    if (char *newline = std::strrchr(buffer_, '\n')) *newline = '\0';

    char *fields[kMaxFields] = {};
    const int count = split(fields);
    if (count != 9 && count != 5) return nullptr;
    record_.sp_namp = fields[0];
    record_.sp_pwdp = fields[1];
    if (!set_aging(fields, 2, 4)) return nullptr;
    if (count == 5) {
        record_.sp_warn = record_.sp_inact = record_.sp_expire = -1;
        record_.sp_flag = ~0UL;
        return &record_;
    }
    if (!set_aging(fields, 5, 7)) return nullptr;
    // The flag word is reserved and takes any number: a negative one is kept
    // as its two's complement.
    long flag = -1;
    if (*fields[8] != '\0' && getlong(fields[8], &flag) == 0) return nullptr;
    record_.sp_flag = static_cast<unsigned long>(flag);
    return &record_;
}

ShadowParser exported_parser;
ShadowParser reader_parser;

}  // namespace

spwd *tarvik::shadowdb::my_sgetspent(const char *line) {
    return reader_parser.parse(line);
}

extern "C" spwd *sgetspent(const char *line) {
    return exported_parser.parse(line);
}

extern "C" int getlong(const char *text, long *result) {
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno == ERANGE) return 0;
    *result = value;
    return 1;
}
