#pragma once
// Day arithmetic on the aging fields of shadow records.
#include <ctime>
#include <limits>

namespace tarvik::session {

// Days since 1970-01-01, the numbering of sp_lstchg and sp_expire.
inline long today() {
    return static_cast<long>(std::time(nullptr) / (24 * 60 * 60));
}

// The fields come from a file anyone with write access to it may fill, so a
// sum of them must not wrap: a huge maximum or inactivity period means
// "never", not a date long past.
inline long saturating_add(long a, long b) {
    long sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

}  // namespace tarvik::session
