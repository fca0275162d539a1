// Messages around a login: the message of the day, the mail notice, hushed
// logins, consoles, and the record of user switches.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/getdef.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

namespace {

using tarvik::test::RunResult;
using tarvik::test::ScopedSettings;
using tarvik::test::TempDir;
using tarvik::test::write_file;

// The setting reads one::missing:two. The empty entry and the file that does not exist add
// nothing, and the output is the two texts joined as they are, with no newline put after the
// second.
TEST(MotdTest, CopiesEachListedFileThatOpens) {
    TempDir dir;
    write_file(dir / "one", "first\n");
    write_file(dir / "two", "second, no newline");
    {
        ScopedSettings settings("MOTD_FILE " + (dir / "one") + "::" + (dir / "missing") + ":" +
                                (dir / "two") + "\n");
        // The comma expression calls motd for its output and gives the child exit status 0.
        // Running in a child lets the test compare everything printed.
        EXPECT_EQ(tarvik::test::run_in_child([] { return motd(), 0; }).out,
                  "first\nsecond, no newline");
    }
    // The inner block has ended the first settings before these begin, so MOTD_FILE is absent and
    // nothing is printed.
    ScopedSettings unset;
    EXPECT_EQ(tarvik::test::run_in_child([] { return motd(), 0; }).out, "");
}

// Last access and last change `access` and `change` seconds after a fixed
// time.
void set_times(const std::string &path, int access, int change) {
    // utimensat takes the access time first and the modification time second. With access 10 and
    // change 5 the file was read five seconds after it last changed.
    const timespec times[2] = {{1700000000 + access, 0}, {1700000000 + change, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The content goes in first because writing would move the modification time that set_times has
// just fixed.
void mail_file(const std::string &path, const std::string &content, int access, int change) {
    write_file(path, content);
    set_times(path, access, change);
}

TEST(MailcheckTest, NoticeFromTheMailFileOrTheMailDirectory) {
    TempDir dir;
    tarvik::test::make_dirs(dir / "maildir/new");
    // Creating this entry changes the times of the new directory, so it happens before any case
    // sets them.
    write_file(dir / "maildir/new/1", "From x\n");
    const std::string maildir_new = dir / "maildir/new";
    // Mail counts as new unless the access is later than the change: "read" (10, 5) is old, while
    // "unread" (5, 10) and "same" (5, 5) are new. A changed maildir makes the notice new even when
    // the mail file is read. A maildir that was read leaves the answer to the mail file, and
    // without one nothing is printed.
    struct Case {
        const char *mail;  // null: MAIL unset; "empty", "read", "unread", "same", "missing"
        int maildir;       // 0 unset, 1 changed since read, -1 read since changed
        const char *printed;
    } cases[] = {
        {nullptr, 0, ""},
        {"missing", 0, "No mail.\n"},
        {"empty", 0, "No mail.\n"},
        {"read", 0, "You have mail.\n"},
        {"unread", 0, "You have new mail.\n"},
        {"same", 0, "You have new mail.\n"},
        {"read", 1, "You have new mail.\n"},
        {"read", -1, "You have mail.\n"},
        {nullptr, -1, ""},
    };
    mail_file(dir / "empty", "", 10, 5);
    mail_file(dir / "read", "From x\n", 10, 5);
    mail_file(dir / "unread", "From x\n", 5, 10);
    mail_file(dir / "same", "From x\n", 5, 5);
    ScopedSettings settings("MAIL_CHECK_ENAB yes\n");
    for (const Case &c : cases) {
        // The directory is shared by the cases, so each case that uses it sets both times again: 5
        // and 10 for changed since read, 10 and 5 for the reverse.
        if (c.maildir != 0) set_times(maildir_new, c.maildir > 0 ? 5 : 10, c.maildir > 0 ? 10 : 5);
        // The environment is changed in the child, so no case leaks into the next. Both variables
        // are removed first because the child inherits those of whoever runs the tests.
        const RunResult run = tarvik::test::run_in_child([&] {
            unsetenv("MAIL");
            unsetenv("MAILDIR");
            if (c.mail != nullptr) setenv("MAIL", (dir / c.mail).c_str(), 1);
            if (c.maildir != 0) setenv("MAILDIR", (dir / "maildir").c_str(), 1);
            mailcheck();
            return 0;
        });
        EXPECT_EQ(run.out, c.printed) << (c.mail ? c.mail : "no MAIL") << ", maildir " << c.maildir;
    }
    ScopedSettings off;
    // This mail file gave "You have new mail." above, so the silence here comes from the setting
    // alone.
    const RunResult run = tarvik::test::run_in_child([&] {
        setenv("MAIL", (dir / "unread").c_str(), 1);
        mailcheck();
        return 0;
    });
    EXPECT_EQ(run.out, "") << "without MAIL_CHECK_ENAB";
}

class HushedTest : public testing::Test {
  protected:
    // The three accounts all have /bin/sh in the passwd file, and alic is a prefix of alice, which
    // exposes a name cut one character short. The .hushlogin in alice's home is bait: a lookup
    // that followed the passwd file would find it.
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        tarvik::test::reset_sandbox();
        home_ = tarvik::test::sandbox_root() + "/home/alice";
        tarvik::test::make_dirs(home_);
        write_file(home_ + "/.hushlogin", "");
        write_file(TARVIK_PATH_PASSWD, "alice:x:5001:5001::" + home_ +
                                           ":/bin/sh\n"
                                           "alic:x:5002:5002::/:/bin/sh\n"
                                           "bob:x:5003:5003::/:/bin/sh\n");
    }
    std::string home_;
    TempDir dir_;
};

TEST_F(HushedTest, ListFileNamesUsersAndShells) {
    // A line of the list hushes either the user it names or the users of the shell it names. The
    // shell rows show that the passwd field is not used: /system/bin/bash matches alic, and
    // /bin/sh does not match alice. The unknown user ghost matches neither way.
    struct Case {
        const char *list;
        const char *user;
        bool hushed;
    } cases[] = {
        // Only a newline is cut: a last line without one names alice, not
        // alic.
        {"bob\nalice", "alice", true},
        {"bob\nalice", "alic", false},
        {"bob\nalice", "bob", true},
        {"bob\nalice", "ghost", false},
        // Every account the device reports has its fallback shell.
        {"/system/bin/bash\n", "alic", true},
        {"/system/bin/bash\n", "ghost", false},
        {"/bin/sh\n", "alice", false},
    };
    for (const Case &c : cases) {
        write_file(dir_ / "hushlogins", c.list);
        ScopedSettings settings("HUSHLOGIN_FILE " + (dir_ / "hushlogins") + "\n");
        EXPECT_EQ(hushed(c.user), c.hushed) << c.user << " with\n" << c.list;
    }
    // A list that cannot be opened hushes nobody, the same as having no setting.
    ScopedSettings missing("HUSHLOGIN_FILE " + (dir_ / "missing") + "\n");
    EXPECT_FALSE(hushed("alice"));
    ScopedSettings unset;
    EXPECT_FALSE(hushed("alice"));
}

TEST_F(HushedTest, RelativeNameIsLookedForInTheDeviceHome) {
    ScopedSettings settings("HUSHLOGIN_FILE .hushlogin\n");
    // With this file on the host the next check would be true for a reason outside the test.
    if (tarvik::test::file_exists("/data/local/.hushlogin")) GTEST_SKIP() << "the host hushes";
    EXPECT_FALSE(hushed("alice")) << "the passwd file's home is not the one that counts";

    // The device's home, inside a root of the test's own.
    tarvik::test::make_dirs(dir_ / "data/local");
    write_file(dir_ / "data/local/.hushlogin", "");
    // chroot changes the root of the whole process, so it is confined to a child. There
    // dir_/data/local/.hushlogin becomes /data/local/.hushlogin.
    const RunResult run = tarvik::test::run_in_child([&] {
        getdef_str("HUSHLOGIN_FILE");  // the settings are read before leaving them behind
        // chdir moves the working directory inside the new root, which chroot alone does not do.
        // Status 2 tells a failed setup from status 1, a login that was not hushed.
        if (chroot(dir_.path().c_str()) != 0 || chdir("/") != 0) return 2;
        return hushed("root") ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code(), 0);
}

TEST(ConsoleTest, ListOrFileOfTerminalNames) {
    TempDir dir;
    write_file(dir / "consoles", "tty1\nconsole");
    // Terminals match with or without /dev/, and as whole names: "tty" does not match tty1.
    // "/dev/" leaves an empty name, which the empty entries of "tty1::" do not match. With no
    // setting, or with a file that is missing, every terminal tried here counts as a console.
    struct Case {
        std::string setting;  // empty: unset
        const char *tty;
        bool console;
    } cases[] = {
        {"", "/dev/pts/3", true},
        {"tty1:tty2", "/dev/tty2", true},
        {"tty1:tty2", "tty1", true},
        {"tty1:tty2", "tty3", false},
        {"tty1:tty2", "tty", false},
        {"tty1::", "/dev/", false},
        {dir / "consoles", "/dev/tty1", true},
        // Only a newline is cut from a line of the file.
        {dir / "consoles", "console", true},
        {dir / "consoles", "consol", false},
        {dir / "consoles", "tty5", false},
        {dir / "missing", "tty5", true},
    };
    for (const Case &c : cases) {
        ScopedSettings settings(c.setting.empty() ? "" : "CONSOLE " + c.setting + "\n");
        EXPECT_EQ(console(c.tty), c.console) << c.tty << " with " << c.setting;
    }
}

// Sends log messages to standard output, where they appear in order with the child's own report.
// Priority 6 is informational and 5 is a notice.
void print_syslog(int priority, const char *text) {
    std::printf("syslog %d: %s\n", priority, text);
}

// The line sulog writes at `when`, without its sign.
std::string stamp(time_t when) {
    char text[32];
    tm local;
    localtime_r(&when, &local);
    std::strftime(text, sizeof text, "SU %m/%d %H:%M", &local);
    return text;
}

class SulogTest : public testing::Test {
  protected:
    // sulog in a child that first runs prepare (as root: it may change
    // its IDs); the child reports its group and mask afterwards.
    RunResult run_sulog(
        bool success, const std::function<void()> &prepare = [] {}) {
        return tarvik::test::run_in_child([&] {
            tarvik::platform::set_syslog_sink(print_syslog);
            // With an empty mask, a mode of 0600 on the log must come from sulog itself, and the
            // 000 reported later shows that sulog left the mask as it found it.
            umask(0);
            getdef_str("SULOG_FILE");  // read while the settings file is readable
            prepare();
            sulog("pts/0", success, "user1", "root");
            // umask returns the previous mask while setting a new one, which is the way to read
            // it.
            std::printf("gid=%d mask=%03o\n", static_cast<int>(getgid()), umask(0));
            return 0;
        });
    }
    // The last line of the log, checked against the time around the call.
    void expect_line(const std::string &sign, time_t before, time_t after) {
        const std::string log = tarvik::test::read_file(path_);
        // The search starts before the final newline. For "a\nb\n" it starts at index 2, finds the
        // newline at 1 and yields "b\n". With a single line it finds nothing, and npos + 1 wraps
        // to 0, which yields the whole log.
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        const std::string rest = " " + sign + " pts/0 user1-root\n";
        // The minute may change during the call, so the stamp from either side of it is accepted.
        EXPECT_TRUE(last == stamp(before) + rest || last == stamp(after) + rest) << last;
    }
    TempDir dir_;
    // Members are initialised in declaration order, so path_ must stay after dir_.
    std::string path_ = dir_ / "sulog";
};

TEST_F(SulogTest, SwitchesGoToTheSystemLogAndAPrivateFile) {
    ScopedSettings settings("SULOG_FILE " + path_ + "\n");
    time_t before = time(nullptr);
    // The child keeps the superuser's user ID but has group 1234. The file must still get group 0,
    // and the report must show 1234 again afterwards.
    RunResult run = run_sulog(true, [] { setresgid(1234, 1234, 1234); });
    expect_line("+", before, time(nullptr));
    EXPECT_EQ(run.out, "syslog 6: Successful su for root by user1\ngid=1234 mask=000\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, 0u) << "created while the group was 0";

    before = time(nullptr);
    run = run_sulog(false);
    expect_line("-", before, time(nullptr));
    EXPECT_EQ(run.out, "syslog 5: FAILED su for root by user1\ngid=0 mask=000\n");
    const std::string log = tarvik::test::read_file(path_);
    // Two lines after two calls show that the second was appended.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(SulogTest, WithoutGroupZeroTheSwitchIsStillRecordedWherePossible) {
    // The child gives up root and then has to create the log in this directory.
    chmod(dir_.path().c_str(), 0777);
    ScopedSettings settings("SULOG_FILE " + path_ + "\n");
    const time_t before = time(nullptr);
    const RunResult run = run_sulog(true, [] {
        // The group goes first, since a process that has given up user 0 may no longer change it.
        setresgid(65534, 65534, 65534);
        setresuid(65534, 65534, 65534);
    });
    EXPECT_EQ(run.out,
              "syslog 6: Successful su for root by user1\n"
              "syslog 6: su session not logged to " +
                  path_ + "\ngid=65534 mask=000\n");
    expect_line("+", before, time(nullptr));
}

TEST_F(SulogTest, NoFileWithoutSettingOrWhenItCannotOpen) {
    RunResult run = run_sulog(true);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "syslog 6: Successful su for root by user1\ngid=0 mask=000\n");
    // A directory in the log's place makes opening it for writing fail even for root. The output
    // equals that of the run without a setting, so the failure is not reported.
    tarvik::test::make_dirs(path_);
    ScopedSettings settings("SULOG_FILE " + path_ + "\n");
    run = run_sulog(true);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "syslog 6: Successful su for root by user1\ngid=0 mask=000\n");
}

}  // namespace
