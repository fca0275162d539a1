// Day numbers, as the shadow file stores dates: days since 1970-01-01.
// libacctcore carries the same object, for its own callers.
#include <ctime>

#include "tarvik/shadow.h"
#include "tarvik/util.h"

namespace {

// An optional "-", spaces, then only digits: a day number as it stands.
// getlong, not this check, decides whether it is a valid one.
bool is_plain_number(const char *text) {
    if (*text == '-') ++text;
    while (*text == ' ') ++text;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// The day nearest to t, rounding down for times before 1970 as well: the
// half day is added and the quotient floored, without overflow.
long nearest_day(time_t t) {
    constexpr time_t kDay = 86400;
    time_t days = t / kDay;
    time_t rest = t % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    return static_cast<long>(days + (rest >= kDay / 2 ? 1 : 0));
}

}  // namespace

extern "C" long strtoday(const char *text) {
    if (text == nullptr || *text == '\0') return -1;
    if (is_plain_number(text)) {
        long day;
        return getlong(text, &day) != 0 ? day : -2;
    }
    const time_t t = get_date(text, nullptr);
    return t == -1 ? -2 : nearest_day(t);
}
