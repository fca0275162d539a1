// The cleanup registry and its ready-made actions.
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

// Outlives the single test, so each test that reads it clears it first.
std::vector<std::string> g_ran;
// Distinct actions: the registry tells registrations apart by function.
template <int N>
void action(void *arg) {
    // The action's number and its argument make one entry: action<3> with kC leaves "3:c". The
    // argument has to be a C string.
    g_ran.push_back(std::to_string(N) + ":" + static_cast<const char *>(arg));
}

std::vector<std::string> g_syslog;
// Takes the place of the system log while the fixture below is active, keeping the priority in
// front of the text.
void record_syslog(int priority, const char *text) {
    g_syslog.push_back(std::to_string(priority) + " " + text);
}

// Death-test messages are regular expressions; the assertion texts are
// matched literally.
std::string literally(const std::string &text) {
    std::string pattern;
    for (char c : text) {
        // Without the backslash, the brackets in "cleanup_functions[CLEANUP_FUNCTIONS-2]" would be
        // read as a character class and the pattern would not match the message.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Follows the C library's wording for a failed assertion. The condition is quoted as it is spelled
// in the source, so the spacing in the expected texts matters. The program and file name in front
// of it need not be given, since a death test searches for the pattern within the output.
std::string assertion(const std::string &condition) {
    return literally("Assertion `" + condition + "' failed.");
}

// Writable arrays, because a string literal is constant and does not convert to the void pointer
// the registry takes.
char kA[] = "a", kB[] = "b", kC[] = "c";

TEST(CleanupTest, RunsNewestFirstAndKeepsOrderWhenOneIsRemoved) {
    g_ran.clear();
    add_cleanup(action<1>, kA);
    add_cleanup(action<2>, kB);
    add_cleanup(action<3>, kC);
    do_cleanups();
    // Running does not empty the registry.
    do_cleanups();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"3:c", "2:b", "1:a", "3:c", "2:b", "1:a"}));

    g_ran.clear();
    // Taking out the middle one closes the gap: 3 still runs before 1.
    del_cleanup(action<2>);
    do_cleanups();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"3:c", "1:a"}));

    g_ran.clear();
    // The registry is shared by the whole process, so a test takes out what it put in, or later
    // tests would run its actions.
    del_cleanup(action<1>);
    del_cleanup(action<3>);
    do_cleanups();
    EXPECT_TRUE(g_ran.empty());
}

TEST(CleanupTest, AForkedChildRunsNoAction) {
    g_ran.clear();
    add_cleanup(action<1>, kA);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        do_cleanups();
        // The number of actions run becomes the exit status, since the child's copy of the list is
        // lost with it. Leaving through _exit keeps the child from running the test program's own
        // exit handlers.
        _exit(static_cast<int>(g_ran.size()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "actions run in the child";
    // The registration is still good in the parent, which made it.
    do_cleanups();
    EXPECT_EQ(g_ran, std::vector<std::string>{"1:a"});
    del_cleanup(action<1>);
}

// The fold over the comma operator works from left to right, so action<0> is registered first and
// is the oldest.
template <int... N>
void add_actions(std::integer_sequence<int, N...>) {
    (add_cleanup(action<N>, kA), ...);
}

template <int... N>
void del_actions(std::integer_sequence<int, N...>) {
    (del_cleanup(action<N>), ...);
}

// The count passed is one less than CLEANUP_FUNCTIONS, which gives the actions 0 to 8. Newest
// first, 8 runs first and 0 last.
TEST(CleanupTest, NineRegistrationsFitAtOnce) {
    g_ran.clear();
    add_actions(std::make_integer_sequence<int, CLEANUP_FUNCTIONS - 1>());
    do_cleanups();
    ASSERT_EQ(g_ran.size(), 9u);
    EXPECT_EQ(g_ran.front(), "8:a");
    EXPECT_EQ(g_ran.back(), "0:a");
    del_actions(std::make_integer_sequence<int, CLEANUP_FUNCTIONS - 1>());
}

TEST(CleanupDeathTest, MisuseStopsTheProgram) {
    // Each death test statement runs in a child process, so what it registers never reaches the
    // parent's registry. Here nine registrations fit, and the tenth finds the slot at
    // CLEANUP_FUNCTIONS-2 already taken.
    EXPECT_DEATH(
        {
            add_actions(std::make_integer_sequence<int, CLEANUP_FUNCTIONS - 1>());
            add_cleanup(action<9>, kA);
        },
        assertion("NULL == cleanup_functions[CLEANUP_FUNCTIONS-2]"));
    EXPECT_DEATH(add_cleanup(nullptr, kA), assertion("NULL != pcf"));
    // Nothing is registered in this child, so the search runs to the end of the table without
    // finding the action.
    EXPECT_DEATH(del_cleanup(action<1>), assertion("i<CLEANUP_FUNCTIONS"));
    // Registering the same function twice is accepted; the removal is what stops, on finding the
    // function again in the next slot. Different arguments do not make the two distinct.
    EXPECT_DEATH(
        {
            add_cleanup(action<1>, kA);
            add_cleanup(action<1>, kB);
            del_cleanup(action<1>);
        },
        assertion("(i == (CLEANUP_FUNCTIONS -1)) || (cleanup_functions[i+1] != pcf)"));
}

// The databases' file names point into a temporary directory, so that the
// unlock actions work on files of the test's own.
class CleanupActionTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string passwd = dir / "passwd", shadow = dir / "shadow", group = dir / "group",
                gshadow = dir / "gshadow";
    // The initializer already installs the recording sink, before SetUp runs, and keeps the
    // previous one for the teardown to restore.
    tarvik::platform::SyslogSink saved = tarvik::platform::set_syslog_sink(record_syslog);

    void SetUp() override {
        g_syslog.clear();
        pw_setdbname(passwd.c_str());
        spw_setdbname(shadow.c_str());
        gr_setdbname(group.c_str());
        sgr_setdbname(gshadow.c_str());
    }
    void TearDown() override {
        tarvik::platform::set_syslog_sink(saved);
        pw_setdbname(TARVIK_PATH_PASSWD);
        spw_setdbname(TARVIK_PATH_SHADOW);
        gr_setdbname(TARVIK_PATH_GROUP);
        sgr_setdbname(TARVIK_PATH_GSHADOW);
    }
};

TEST_F(CleanupActionTest, ReportActionsLogWhatFailed) {
    char name[] = "alice";
    char audit[] = "audit", change[] = "changing shell", owner[] = "alice";
    // Of the three texts, only the middle one, the change, appears in the expected messages.
    cleanup_info_mod info{audit, change, owner};
    const std::string err = std::to_string(LOG_ERR) + " ";
    // The argument is untyped, so each row has to pair its action with the right kind: a plain
    // name for the add and delete reports, the structure for the mod reports. The file names in
    // the texts are those the fixture set.
    struct Case {
        cleanup_function action;
        void *arg;
        std::string text;
    } cases[] = {
        {cleanup_report_add_user, name, "failed to add user alice"},
        {cleanup_report_add_user_passwd, name, "failed to add user alice to " + passwd},
        {cleanup_report_add_user_shadow, name, "failed to add user alice to " + shadow},
        {cleanup_report_mod_passwd, &info, "failed to change " + passwd + " (changing shell)"},
        {cleanup_report_add_group, name, "failed to add group alice"},
        {cleanup_report_del_group, name, "failed to remove group alice"},
        {cleanup_report_add_group_group, name, "failed to add group alice to " + group},
        {cleanup_report_add_group_gshadow, name, "failed to add group alice to " + gshadow},
        {cleanup_report_del_group_group, name, "failed to remove group alice from " + group},
        {cleanup_report_del_group_gshadow, name, "failed to remove group alice from " + gshadow},
        {cleanup_report_mod_group, &info, "failed to change " + group + " (changing shell)"},
        {cleanup_report_mod_gshadow, &info, "failed to change " + gshadow + " (changing shell)"},
    };
    for (const Case &c : cases) {
        g_syslog.clear();
        LogCapture log;
        c.action(c.arg);
        EXPECT_EQ(g_syslog, std::vector<std::string>{err + c.text});
        // A report goes to the system log only; nothing is written to the program's own log.
        EXPECT_EQ(log.text(), "") << c.text;
    }
}

// Each row pairs an unlock action with the lock call and the file of the same database, so one
// loop covers all four.
TEST_F(CleanupActionTest, UnlockActionsReleaseTheLockOrReportThatTheyCouldNot) {
    struct Case {
        cleanup_function action;
        int (*lock)();
        std::string file;
    } cases[] = {
        {cleanup_unlock_passwd, pw_lock, passwd},
        {cleanup_unlock_shadow, spw_lock, shadow},
        {cleanup_unlock_group, gr_lock, group},
        {cleanup_unlock_gshadow, sgr_lock, gshadow},
    };
    for (const Case &c : cases) {
        g_syslog.clear();
        ASSERT_EQ(c.lock(), 1) << c.file;
        // The lock shows as a file beside the database with ".lock" added to its name, and its
        // absence later proves the release.
        ASSERT_TRUE(file_exists(c.file + ".lock"));
        {
            // The inner scope ends this capture before the second one below begins.
            LogCapture log;
            // A null argument is enough, because the action takes the file name from the database
            // itself.
            c.action(nullptr);
            EXPECT_EQ(log.text(), "") << c.file;
        }
        EXPECT_FALSE(file_exists(c.file + ".lock")) << c.file;
        EXPECT_TRUE(g_syslog.empty()) << c.file;

        // Not locked any more: the second release fails, and says so.
        LogCapture log;
        // The failure is reported twice: in the program's log with the program name and a newline,
        // and in the system log as the bare text. The list was empty just before, so the one entry
        // comes from this call.
        c.action(nullptr);
        EXPECT_EQ(log.text(), "tarvik-test: failed to unlock " + c.file + "\n");
        EXPECT_EQ(g_syslog, std::vector<std::string>{std::to_string(LOG_ERR) +
                                                     " failed to unlock " + c.file});
    }
}

}  // namespace
