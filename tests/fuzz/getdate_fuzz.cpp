// libFuzzer target for get_date: any text must give an answer without a
// sanitizer report, and the same answer when parsed again (the parser keeps
// state between calls, and none of it may leak from one text to the next).
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tarvik/util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A zone with summer time exercises mktime's harder paths.
    setenv("TZ", "America/New_York", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Wednesday 2024-06-12 14:15:16 UTC; a fixed now keeps runs repeatable.
    static const time_t now = 1718201716;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const time_t first = get_date(text.c_str(), &now);
    if (get_date(text.c_str(), &now) != first) std::abort();
    return 0;
}
