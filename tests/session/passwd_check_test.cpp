// The identity check that ends the program on a wrong password, with the
// shadow file of the sandbox.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"

namespace {

using tarvik::test::RunResult;

// The fixed salt gives the same hash for the same password on every call. The $6$ prefix selects
// SHA-512.
std::string hash_of(const char *password) {
    return pw_encrypt(password, "$6$fedcba9876543210");
}

void print_syslog(int priority, const char *text) {
    std::printf("syslog %d: %s\n", priority, text);
}

class PasswdCheckTest : public testing::Test {
  protected:
    // alice has a hash, open has an empty password field, and bob is left out so that his check
    // must use the passwd field.
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        tarvik::test::reset_sandbox();
        tarvik::test::write_file(TARVIK_PATH_SHADOW, "alice:" + hash_of("right") +
                                                         ":19000:0:99999:7:::\n"
                                                         "open::19000:0:99999:7:::\n");
    }

    // passwd_check in a child that has `typed` on its standard input; the
    // system log goes to standard output.
    static RunResult run_check(const char *user, const std::string &passwd,
                               const std::string &typed) {
        // passwd_check ends the process on a wrong password, so it runs in a child. Status 0 means
        // that it returned.
        return tarvik::test::run_in_child(
            [&] {
                tarvik::platform::set_syslog_sink(print_syslog);
                passwd_check(user, passwd.c_str(), "ignored");
                return 0;
            },
            typed);
    }
};

TEST_F(PasswdCheckTest, ShadowHashWinsOverThePasswdField) {
    // The two sources disagree on purpose: the shadow file holds the hash of "right" and the
    // argument that of "other". Typing "right" passes and "other" fails, so the argument is not a
    // second chance.
    const RunResult run = run_check("alice", hash_of("other"), "right\n");
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "Password: \n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run_check("alice", hash_of("other"), "other\n").exit_code(), 1);
}

TEST_F(PasswdCheckTest, PasswdFieldServesUsersWithoutShadowRecord) {
    EXPECT_EQ(run_check("bob", hash_of("bobs"), "bobs\n").exit_code(), 0);
    EXPECT_EQ(run_check("bob", hash_of("bobs"), "right\n").exit_code(), 1);
    // The empty shadow field wins over the hash passed in. Nothing is typed, so a check against
    // that hash would fail.
    const RunResult open = run_check("open", hash_of("bobs"), "");
    EXPECT_EQ(open.exit_code(), 0);
    EXPECT_EQ(open.out, "") << "an account without a password is not asked";
}

TEST_F(PasswdCheckTest, WrongPasswordIsLoggedDelayedAndEndsTheProgram) {
    // The clock starts before the child does, so its start-up counts towards the delay. The test
    // sets a lower bound alone, which a slow machine cannot break.
    const auto start = std::chrono::steady_clock::now();
    // The empty passwd field does not open the account, because alice's shadow record decides.
    const RunResult run = run_check("alice", "", "wrong\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(run.exit_code(), 1);
    // The log message has priority 4, a warning, while the user's own message goes to standard
    // error.
    EXPECT_EQ(run.out, "Password: \nsyslog 4: incorrect password for `alice'\n");
    EXPECT_EQ(run.err, "Incorrect password for alice.\n");
}

}  // namespace
