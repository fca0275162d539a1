// The library's clock for dates written into account records. Reproducible
// builds of a system image fix it through SOURCE_DATE_EPOCH; a value that
// is not a plain count of seconds up to now is reported and ignored.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tarvik/common.h"
#include "tarvik/util.h"

extern "C" time_t gettime(void) {
    const time_t now = time(nullptr);
    const char *value = std::getenv("SOURCE_DATE_EPOCH");
    if (value == nullptr) return now;

    errno = 0;
    char *end = nullptr;
    const unsigned long long epoch = std::strtoull(value, &end, 10);
    const int error = errno;
    if ((error == ERANGE && (epoch == ULLONG_MAX || epoch == 0)) || (error != 0 && epoch == 0)) {
        std::fprintf(tarvik_logfd,
                     tarvik_gettext("Environment variable $SOURCE_DATE_EPOCH: strtoull: %s\n"),
                     std::strerror(error));
    } else if (end == value) {
        std::fprintf(
            tarvik_logfd,
            tarvik_gettext("Environment variable $SOURCE_DATE_EPOCH: No digits were found: %s\n"),
            value);
    } else if (*end != '\0') {
        std::fprintf(
            tarvik_logfd,
            tarvik_gettext("Environment variable $SOURCE_DATE_EPOCH: Trailing garbage: %s\n"), end);
    } else if (epoch > static_cast<unsigned long long>(now)) {
        std::fprintf(
            tarvik_logfd,
            tarvik_gettext("Environment variable $SOURCE_DATE_EPOCH: value must be smaller "
                           "than or equal to the current time (%lu) but was found to be: "
                           "%llu\n"),
            static_cast<unsigned long>(now), epoch);
    } else {
        return static_cast<time_t>(epoch);
    }
    return now;
}
