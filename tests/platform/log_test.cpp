// The system-log helper: messages under the "C" locale, the caller's locale
// back afterwards, also when it could not be saved.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/common.h"

namespace {

bool g_fail_strdup = false;
std::string g_logged;

void record(int, const char *text) {
    g_logged = std::string(text) + " in " + setlocale(LC_ALL, nullptr);
}

}  // namespace

// Stands in for the C library's, so that a copy can fail on purpose.
extern "C" char *strdup(const char *text) {
    if (g_fail_strdup) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

TEST(SyslogTest, LocaleIsSwitchedOnlyWhenItCanBeRestored) {
    ASSERT_NE(setlocale(LC_ALL, "C.utf8"), nullptr);
    tarvik::platform::set_syslog_sink(record);

    tarvik_syslog(4, "%s", "saved");
    EXPECT_EQ(g_logged, "saved in C");
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C.utf8");

    g_fail_strdup = true;
    tarvik_syslog(4, "%s", "unsaved");
    g_fail_strdup = false;
    EXPECT_EQ(g_logged, "unsaved in C.utf8");
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C.utf8") << "the caller's locale is kept";

    tarvik::platform::set_syslog_sink(nullptr);
    setlocale(LC_ALL, "C");
}
