#include "session/limits_line.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tarvik::session {

bool read_limits_line(const char *line, LimitsLine &out) {
    if (line[0] == '#' || line[0] == '\n') return false;
    // The widths keep each field inside its buffer whatever the line holds.
    static_assert(sizeof out.name == 1024 && sizeof out.limits == 1024);
    return std::sscanf(line, "%1023s%1023[ACDFIKLMNOPRSTUacdfiklmnoprstu0-9 \t-]", out.name,
                       out.limits) == 2;
}

std::optional<rlim_t> resource_limit(const char *value, rlim_t unit) {
    if (*value == '-') return RLIM_INFINITY;
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    if (end == value) return std::nullopt;
    // A limit past the largest size means none; wrapping around would
    // instead give a small limit that could end the session at once.
    if (errno == ERANGE || number < 0 || static_cast<rlim_t>(number) > INT64_MAX / unit)
        return RLIM_INFINITY;
    return static_cast<rlim_t>(number) * unit;
}

}  // namespace tarvik::session
