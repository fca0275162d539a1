#pragma once
// Reading the site's limits file: the split of one line into a name and a
// limits string, the walk over the items of a limits string, and the value
// of a resource item. Kept apart from applying the limits so that a fuzzer
// can drive them in its own process.

#include <sys/resource.h>

#include <cstddef>
#include <cstring>
#include <optional>

namespace tarvik::session {

// The file is read in pieces of this size; a longer line reads as several.
constexpr size_t kLimitsLineSize = 1024;

struct LimitsLine {
    char name[kLimitsLineSize];
    char limits[kLimitsLineSize];
};

// False for comment and empty lines, and for lines whose name is not
// followed at once by a run of limit characters; such lines are no entry.
bool read_limits_line(const char *line, LimitsLine &out);

// What a lone "-" stands for: every item with no limit.
inline constexpr char kAllUnlimited[] = "A- C- D- F- I- L- M- N- O- P- R- S- T- U-";

// Calls visit(item) for each item of a limits string; item[0] is the code
// letter, item + 1 its value, and the item runs to the end of the string.
template <class Visit>
void for_each_limit_item(const char *limits, Visit &&visit) {
    const char *item = limits + std::strspn(limits, " \t");
    if (std::strcmp(item, "-") == 0) item = kAllUnlimited;
    while (*item != '\0') {
        visit(item);
        ++item;
        // The value and the separators after it; what follows is a letter.
        item += std::strspn(item, "0123456789- \t");
    }
}

// The limit a resource item's value asks for, in units of `unit`: nullopt
// when the value holds no number. A value that starts with "-", a negative
// number, and a number whose product would not fit 64 signed bits mean no
// limit (never a wrapped, smaller one).
std::optional<rlim_t> resource_limit(const char *value, rlim_t unit);

}  // namespace tarvik::session
