// libFuzzer target for the limits-file reader: any file must read without
// a sanitizer report, each line's fields must stay inside their buffers and
// hold only what their pattern allows, and no resource value may come out
// smaller than the number written (a wrapped product would).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "session/limits_line.hpp"

namespace {

using tarvik::session::LimitsLine;

constexpr char kLimitChars[] = "ACDFIKLMNOPRSTUacdfiklmnoprstu0123456789 \t-";

void check_value(const char *value) {
    const auto limit = tarvik::session::resource_limit(value, 1024);
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    if (*value == '-' || end == value) return;
    if (!limit) std::abort();
    if (number >= 0 && *limit != RLIM_INFINITY && *limit / 1024 != static_cast<rlim_t>(number))
        std::abort();
}

void check_line(const char *line) {
    auto fields = std::make_unique<LimitsLine>();
    if (!tarvik::session::read_limits_line(line, *fields)) return;
    if (std::strlen(fields->name) >= sizeof fields->name) std::abort();
    if (std::strspn(fields->limits, kLimitChars) != std::strlen(fields->limits)) std::abort();
    tarvik::session::for_each_limit_item(fields->limits, [](const char *item) {
        if (*item == '\0') std::abort();
        check_value(item + 1);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The file is read as the library reads it: fgets into a line buffer.
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (file == nullptr) return 0;
    char line[tarvik::session::kLimitsLineSize];
    while (std::fgets(line, sizeof line, file) != nullptr) check_line(line);
    std::fclose(file);
    return 0;
}
