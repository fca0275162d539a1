// Password aging: the classification, the warning, and the forced change
// through a recording stand-in for the password program.
#include <sys/stat.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

// Days since the epoch in UTC, the unit the shadow fields use, so the tests can state their dates
// as offsets from the current day.
long today() {
    return static_cast<long>(std::time(nullptr) / 86400);
}

// The passwd entry holds raw pointers into this object's own strings. A copied Account would still
// point into the original, so pass it by reference, and set the pointer again after assigning to a
// string.
struct Account {
    std::string name = "alice", password = "x";
    struct passwd pw = {};
    Account() {
        pw.pw_name = name.data();
        pw.pw_passwd = password.data();
        pw.pw_uid = 4242;
        pw.pw_gid = 4242;
    }
};

// Returns 0 so that a child's body can end with it and exit successfully.
int print(const std::string &text) {
    fputs(text.c_str(), stdout);
    return 0;
}

// Aging fields, as the shadow file would hold them.
struct spwd aged(long lstchg, long min, long max, long warn, long inact, long expire) {
    struct spwd sp = {};
    sp.sp_lstchg = lstchg;
    sp.sp_min = min;
    sp.sp_max = max;
    sp.sp_warn = warn;
    sp.sp_inact = inact;
    sp.sp_expire = expire;
    return sp;
}

// The results rise with severity: 0 is usable, 1 an expired password, 2 an inactive one, 3 an
// expired account. When both 1 and 2 hold, 2 is expected.
TEST(IsexpiredTest, ClassifiesByTheFirstRuleThatApplies) {
    const long t = today();
    // Limits count from the day they are reached. Changed at t - 30 with a maximum of 30, the
    // password expires on day t and gives 1; at t - 29 it lasts until t + 1 and gives 0. With 10
    // days of inactivity, t - 40 + 30 + 10 is today and gives 2, while t - 39 still gives 1.
    struct Case {
        const char *what, *password;
        struct spwd sp;
        int expected;
    } cases[] = {
        {"current", "x", aged(t - 1, 0, 30, 7, 10, -1), 0},
        {"account expires today", "x", aged(t - 1, 0, 30, 7, 10, t), 3},
        {"account expires tomorrow", "x", aged(t - 1, 0, 30, 7, 10, t + 1), 0},
        {"expiry day 0 is unset", "x", aged(t - 1, 0, 30, 7, 10, 0), 0},
        {"forced change", "x", aged(0, 0, -1, -1, -1, -1), 1},
        {"day 0 without the shadow marker", "*", aged(0, 0, 30, -1, -1, -1), 1},
        {"day 0 without marker or maximum", "*", aged(0, 0, -1, -1, -1, -1), 0},
        {"never changed", "x", aged(-1, 0, 30, 7, 10, -1), 0},
        {"no maximum", "x", aged(t - 5000, 0, -1, 7, 10, -1), 0},
        {"maximum 9999 reached", "x", aged(t - 10000, 0, 9999, 7, -1, -1), 1},
        {"maximum 10000 never expires", "x", aged(t - 10000, 0, 10000, 7, -1, -1), 0},
        {"inactive from today", "x", aged(t - 40, 0, 30, 7, 10, -1), 2},
        {"last day before inactive", "x", aged(t - 39, 0, 30, 7, 10, -1), 1},
        {"expired today", "x", aged(t - 30, 0, 30, 7, -1, -1), 1},
        {"expires tomorrow", "x", aged(t - 29, 0, 30, 7, -1, -1), 0},
        // Sums of huge fields must mean "never", not wrap into the past.
        {"huge inactivity", "x", aged(t - 5, 0, 5000, 7, LONG_MAX - 10, -1), 0},
        {"huge inactivity, expired", "x", aged(t - 6000, 0, 5000, 7, LONG_MAX, -1), 1},
        {"huge maximum", "x", aged(t - 1, 0, LONG_MAX, 7, 0, -1), 0},
        {"huge maximum and inactivity", "x", aged(t - 1, 0, LONG_MAX, 7, LONG_MAX, -1), 0},
    };
    for (auto &c : cases) {
        Account account;
        account.password = c.password;
        // The assignment may have moved the string's buffer, so the pointer set by the constructor
        // has to be renewed.
        account.pw.pw_passwd = account.password.data();
        EXPECT_EQ(isexpired(&account.pw, &c.sp), c.expected) << c.what;
    }
    Account account;
    // An account with no shadow entry has no aging data and counts as current.
    EXPECT_EQ(isexpired(&account.pw, nullptr), 0);
}

TEST(AgecheckTest, WarnsOnlyWithinTheWarningPeriod) {
    const long t = today();
    // The days left are lstchg + max - today. A change at t - 23 with maximum 30 leaves 7, which
    // is just inside the warning period; t - 20 leaves 10 and stays silent, as does t - 31, which
    // is already past the limit.
    struct Case {
        long lstchg, max, warn;
        const char *expected;
    } cases[] = {
        {t - 20, 30, 7, ""},
        {t - 23, 30, 7, "Your password will expire in 7 days.\n"},
        {t - 28, 30, 7, "Your password will expire in 2 days.\n"},
        {t - 29, 30, 7, "Your password will expire tomorrow.\n"},
        {t - 30, 30, 7, "Your password will expire today.\n"},
        {t - 31, 30, 7, ""},
        {0, 30, 7, "You must change your password.\n"},
        {-1, 30, 7, ""},
        {t - 30, -1, 7, ""},
        {t - 30, 30, -1, ""},
        {t - 1, LONG_MAX, 7, ""},
    };
    for (const auto &c : cases) {
        // Minimum, inactivity and account expiry are held at neutral values, so only the three
        // listed fields decide the message.
        struct spwd sp = aged(c.lstchg, 0, c.max, c.warn, -1, -1);
        // Run in a child so that the printed text can be captured and compared exactly; an empty
        // expectation asserts silence.
        RunResult run = run_in_child([&] {
            agecheck(&sp);
            return 0;
        });
        EXPECT_EQ(run.out, c.expected) << "last change " << c.lstchg << ", max " << c.max;
    }
    EXPECT_EQ(run_in_child([] {
                  agecheck(nullptr);
                  return 0;
              }).out,
              "");
}

class ExpireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        make_dirs(sandbox_root() + "/usr/bin");
    }
    // The password program, which runs as the user and must be able to
    // record that it did.
    void install_passwd(int status) {
        install_standin(passwd_, status);
        write_file(passwd_ + ".calls", "", 0666);
    }
    RunResult expire_in_child(const Account &account, const struct spwd &sp) {
        // expire may end its process, so it needs a child. Its return value becomes the exit code,
        // which means that a code of 1 alone can't tell a successful change from a refusal; the
        // output and the recorded calls do.
        return run_in_child([&] { return expire(&account.pw, &sp); });
    }
    const std::string passwd_ = TARVIK_PATH_USR_BIN_PASSWD;
};

TEST_F(ExpireTest, NothingDueDoesNothing) {
    install_passwd(0);
    Account account;
    // 29 days remain, well outside the 7-day warning, so no output is expected either.
    const struct spwd sp = aged(today() - 1, 0, 30, 7, 10, -1);
    RunResult run = expire_in_child(account, sp);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run_in_child([&] { return expire(&account.pw, nullptr); }).exit_code(), 0);
    EXPECT_TRUE(standin_calls(passwd_).empty());
}

TEST_F(ExpireTest, RefusalsEndTheProgramWithoutAChange) {
    const long t = today();
    // In the first case the minimum of 5 days exceeds the maximum of 3, so the user may not change
    // the expired password and is sent to the administrator. The second became inactive today, as
    // 30 + 10 days have passed since the change.
    struct Case {
        struct spwd sp;
        const char *out;
    } cases[] = {
        {aged(t - 40, 5, 3, 7, -1, -1),
         "Your password has expired.  Contact the system administrator.\n"},
        {aged(t - 40, 0, 30, 7, 10, -1),
         "Your password is inactive.  Contact the system administrator.\n"},
        {aged(t - 1, 0, 30, 7, 10, t),
         "Your login has expired.  Contact the system administrator.\n"},
    };
    install_passwd(0);
    Account account;
    for (const auto &c : cases) {
        RunResult run = expire_in_child(account, c.sp);
        EXPECT_EQ(run.exit_code(), 1) << c.out;
        EXPECT_EQ(run.out, c.out);
    }
    // The record builds up over the loop, so one check covers all three refusals.
    EXPECT_TRUE(standin_calls(passwd_).empty());
}

TEST_F(ExpireTest, RunsThePasswordProgramAsTheUser) {
    install_passwd(0);
    Account account;
    // A last change on day 0 forces a new password whatever the maximum says.
    RunResult run = expire_in_child(account, aged(0, 0, 30, 7, -1, -1));
    EXPECT_EQ(run.exit_code(), 1) << "expire's result: the password was changed";
    EXPECT_EQ(run.out, "Your password has expired.  Choose a new password.\n");
    EXPECT_EQ(run.err, "");
    auto calls = standin_calls(passwd_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/passwd", "alice"}));
    EXPECT_EQ(calls[0].uid, 4242u);
    EXPECT_EQ(calls[0].gid, 4242u);
}

TEST_F(ExpireTest, ClosesTheAccountStreamsBeforeThePasswordProgram) {
    // Two records in each file make the stream position visible: a stream left open would go on to
    // s2 or g2.
    write_file(TARVIK_PATH_SHADOW, "s1:*:1::::::\ns2:*:1::::::\n", 0600);
    write_file(TARVIK_PATH_GSHADOW, "g1:*::\ng2:*::\n", 0600);
    install_passwd(0);
    Account account;
    const struct spwd due = aged(0, 0, 30, 7, -1, -1);
    RunResult run = run_in_child([&] {
        // Reading one record opens both streams and moves them past the first entry. The exit
        // codes 2 and 3 tell a failed setup from an unexpected result of expire.
        if (getspent() == nullptr || getsgent() == nullptr) return 2;
        if (expire(&account.pw, &due) != 1) return 3;
        // Closed streams start over at the first record.
        const struct spwd *sp = getspent();
        const struct sgrp *sg = getsgent();
        return print(std::string(sp ? sp->sp_namp : "-") + " " + (sg ? sg->sg_namp : "-"));
    });
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.out, "Your password has expired.  Choose a new password.\ns1 g1");
}

TEST_F(ExpireTest, AFailedChangeEndsTheProgram) {
    Account account;
    const struct spwd due = aged(0, 0, 30, 7, -1, -1);

    // The program's own status 3 must not leak out: the login ends with 1, after exactly one
    // attempt.
    install_passwd(3);
    RunResult unsuccessful = expire_in_child(account, due);
    EXPECT_EQ(unsuccessful.exit_code(), 1);
    EXPECT_EQ(standin_calls(passwd_).size(), 1u);

    // With the file gone the exec fails, and the error must still name the program.
    std::remove(passwd_.c_str());
    RunResult missing = expire_in_child(account, due);
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_EQ(missing.err, "Can't execute /usr/bin/passwd: No such file or directory\n");

    // The child cannot become the user: it never runs the program.
    install_passwd(0);
    // setgid rejects the id -1 with EINVAL, which makes the switch fail even for root. This alters
    // the shared account, so the case comes last.
    account.pw.pw_gid = static_cast<gid_t>(-1);
    RunResult no_switch = expire_in_child(account, due);
    EXPECT_EQ(no_switch.exit_code(), 1);
    EXPECT_EQ(no_switch.err, "setgid: Invalid argument\n");
    EXPECT_TRUE(standin_calls(passwd_).empty());
}

}  // namespace
