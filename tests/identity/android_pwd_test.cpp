// Every passwd record obtained through the polyfills carries the Android
// adjustment of the subordinate-ID programs.
#include "tarvik/identity.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

class AndroidPwdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        write_file(TARVIK_PATH_PASSWD, "alice:x:5000:5000:Alice:/home/alice:/bin/sh\n");
    }
    static void expect_adjusted(const passwd *pw, const char *shell) {
        ASSERT_NE(pw, nullptr);
        EXPECT_STREQ(pw->pw_passwd, "*");
        EXPECT_STREQ(pw->pw_gecos, "");
        EXPECT_STREQ(pw->pw_dir, "/data/local");
        EXPECT_STREQ(pw->pw_shell, shell);
    }
};

TEST_F(AndroidPwdTest, ShellIsLoginOnlyWhenExecutable) {
    expect_adjusted(android_polyfill_getpwnam("alice"), "/system/bin/bash");
    write_file(TARVIK_PATH_LOGIN, "#!/bin/sh\n", 0644);
    expect_adjusted(android_polyfill_getpwnam("alice"), "/system/bin/bash");
    write_file(TARVIK_PATH_LOGIN, "#!/bin/sh\n", 0755);
    passwd *pw = android_polyfill_getpwnam("alice");
    expect_adjusted(pw, "/system/bin/login");
    // Name and IDs stay as the platform gave them.
    EXPECT_STREQ(pw->pw_name, "alice");
    EXPECT_EQ(pw->pw_uid, 5000u);
    EXPECT_EQ(pw->pw_gid, 5000u);
}

TEST_F(AndroidPwdTest, UnknownNameGivesNull) {
    EXPECT_EQ(android_polyfill_getpwnam("nosuch"), nullptr);
}

TEST_F(AndroidPwdTest, ReentrantLookupsAdjustTheCallersRecord) {
    passwd pw{};
    passwd *result = nullptr;
    std::vector<char> buffer(256);
    ASSERT_EQ(android_polyfill_getpwuid_r(10003, &pw, buffer.data(), buffer.size(), &result), 0);
    EXPECT_STREQ(result->pw_name, "u0_a3");
    expect_adjusted(result, "/system/bin/bash");

    // No such user: result null, and the record's pointer fields are still set.
    pw = passwd{};
    ASSERT_EQ(android_polyfill_getpwuid_r(4242, &pw, buffer.data(), buffer.size(), &result), 0);
    EXPECT_EQ(result, nullptr);
    expect_adjusted(&pw, "/system/bin/bash");

    ASSERT_EQ(android_polyfill_getpwnam_r("alice", &pw, buffer.data(), buffer.size(), &result), 0);
    expect_adjusted(result, "/system/bin/bash");

    // A buffer too small is the platform's answer, passed on for the caller
    // to grow the buffer and ask again.
    EXPECT_EQ(android_polyfill_getpwuid_r(10003, &pw, buffer.data(), 1, &result), ERANGE);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(android_polyfill_getpwnam_r("alice", &pw, buffer.data(), 1, &result), ERANGE);
    EXPECT_EQ(result, nullptr);
}

}  // namespace
