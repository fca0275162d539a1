// Name checks and the parsing of ID arguments for account programs.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tarvik/identity.h"

extern "C" {
int allow_bad_names = 0;
}

namespace {

constexpr size_t kUserNameMax = 32;
constexpr size_t kGroupNameMax = 16;

bool is_lower_or_underscore(unsigned char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(unsigned char c) {
    return is_lower_or_underscore(c) || (c >= '0' && c <= '9') || c == '-';
}

// Even a site that allows "bad" names must never accept a byte that ends
// or splits a line of the colon-separated account files: such a name would
// inject a field or a whole record.
bool breaks_account_line(const char *name) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != '\0'; ++c) {
        if (*c == ':' || *c < 0x20 || *c == 0x7f) return true;
    }
    return false;
}

// [a-z_][a-z0-9_-]*[$]?, compared as unsigned bytes; the same for users and
// groups, so a user's own group can carry the user's name.
bool follows_name_rule(const char *name) {
    if (allow_bad_names) return !breaks_account_line(name);
    const auto *c = reinterpret_cast<const unsigned char *>(name);
    if (!is_lower_or_underscore(*c)) return false;
    for (++c; *c != '\0'; ++c) {
        if (is_name_char(*c)) continue;
        // Machine accounts end in '$'; nothing may follow it.
        if (*c == '$' && c[1] == '\0') return true;
        return false;
    }
    return true;
}

// strtoul skips blanks and accepts a sign (negating the value), so "-5"
// would read as a huge number: a bound must begin with a digit.
bool read_bound(const char *text, char **end, unsigned long *value) {
    if (*text != '\0' && (*text < '0' || *text > '9')) return false;
    errno = 0;
    *value = std::strtoul(text, end, 10);
    return errno != ERANGE;
}

}  // namespace

extern "C" bool is_valid_user_name(const char *name) {
    return std::strlen(name) <= kUserNameMax && follows_name_rule(name);
}

extern "C" bool is_valid_group_name(const char *name) {
    return std::strlen(name) <= kGroupNameMax && follows_name_rule(name);
}

extern "C" int get_uid(const char *text, uid_t *uid) {
    char *end;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE ||
        value != static_cast<long long>(static_cast<uid_t>(value)))
        return 0;
    *uid = static_cast<uid_t>(value);
    return 1;
}

extern "C" int getrange(const char *range, unsigned long *min, bool *has_min, unsigned long *max,
                        bool *has_max) {
    if (range == nullptr) return 0;
    char *end;
    unsigned long first;
    if (range[0] == '-') {
        // -N: only an upper bound.
        if (range[1] < '0' || range[1] > '9') return 0;
        if (!read_bound(range + 1, &end, &first) || *end != '\0') return 0;
        *has_min = false;
        *has_max = true;
        *max = first;
        return 1;
    }
    if (!read_bound(range, &end, &first)) return 0;
    if (*end == '\0') {
        *has_min = *has_max = true;
        *min = *max = first;
        return 1;
    }
    if (*end != '-') return 0;
    if (end[1] == '\0') {
        *has_min = true;
        *has_max = false;
        *min = first;
        return 1;
    }
    if (end[1] < '0' || end[1] > '9') return 0;
    // N-M: the lower bound is stored before the upper one is read, so a bad
    // upper bound leaves it set.
    *has_min = true;
    *min = first;
    unsigned long second;
    if (!read_bound(end + 1, &end, &second) || *end != '\0') return 0;
    *has_max = true;
    *max = second;
    return 1;
}
