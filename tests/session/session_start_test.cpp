// The terminal type, the time zone and the start of the shell, with the
// files of the sandbox root and a recording stand-in as the shell.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/getdef.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

using namespace tarvik::test;

namespace {

using Strings = std::vector<std::string>;

class SessionStartTest : public testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        etc_ = sandbox_root() + "/system/etc";
    }

    std::string etc_;
};

// ttytype(line) in a child without TERM, unless `term` is given; the child
// prints the table.
RunResult run_ttytype(const std::string &line, const char *term = nullptr, uid_t uid = 0) {
    return run_in_child([&] {
        // Settings are read on first use, while the child can still read them.
        getdef_str("TTYTYPE_FILE");
        // The child gives up real, effective and saved ids together and cannot take them back,
        // which is one reason for using a child. Exit code 100 sets a failed switch apart from the
        // 0 of a finished run.
        if (uid != 0 && setresuid(uid, uid, uid) != 0) return 100;
        // TERM is removed when none is given, because one inherited from the terminal running the
        // tests would keep ttytype from adding an entry.
        if (term != nullptr)
            setenv("TERM", term, 1);
        else
            unsetenv("TERM");
        initenv();
        ttytype(line.c_str());
        // The table is empty after initenv, so whatever is printed here was added by ttytype, and
        // empty output means that it added nothing.
        for (size_t i = 0; i < newenvc; ++i) std::printf("%s\n", newenvp[i]);
        return 0;
    });
}

TEST_F(SessionStartTest, TerminalTypeOfTheFirstLineNamingTheTerminal) {
    const std::string path = etc_ + "/ttytype";
    // The length 12 is passed because a string built from the bare literal would end at the NUL.
    // The long comment is '#' and 1022 times 'c', 1023 characters: a reader with a 1024-byte
    // buffer stops right there, and the remaining " evil tty5" would pass for a line of its own.
    // The line with tty7 is longer than such a buffer too.
    write_file(path,
               "# vt52 tty9\n"
               "vt100 tty1\n"
               "ansi  tty2\n"
               "xterm tty2\n" +
                   // A NUL byte makes a line no line, and not the next one.
                   std::string("vt52 tty4\0x\n", 12) +
                   "vt220 tty3\n"
                   "linux\n"
                   // A comment too long for one read: its rest is no line.
                   "#" +
                   std::string(1022, 'c') + " evil tty5\n" + std::string(1100, 'x') +
                   " tty7\n"
                   "dumb tty6");
    ScopedSettings settings("TTYTYPE_FILE " + path + "\n");
    // Two lines name tty2 and the first one wins, giving ansi. The entry for tty3 stands after the
    // line with the NUL and must still be found. An empty expectation means that no TERM entry is
    // added, as for ttyS0, which no line names.
    const struct {
        std::string line;
        std::string out;
    } cases[] = {
        {"tty1", "TERM=vt100\n"},
        {"tty2", "TERM=ansi\n"},
        {"tty3", "TERM=vt220\n"},
        {"tty4", ""},
        {"tty9", ""},
        {"tty5", ""},
        {"tty7", ""},
        // Matched on the last line, which has no newline: not used.
        {"tty6", ""},
        {"ttyS0", ""},
    };
    for (const auto &c : cases) {
        const RunResult run = run_ttytype(c.line);
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_EQ(run.out, c.out) << c.line;
        EXPECT_EQ(run.err, "");
    }
    // The file has vt100 for tty1, yet the table stays empty: with TERM set, ttytype adds neither
    // the file's type nor the caller's.
    EXPECT_EQ(run_ttytype("tty1", "screen").out, "") << "TERM set by the caller wins";
}

TEST_F(SessionStartTest, TerminalTypeFileMissingUnsetOrUnreadable) {
    const std::string path = etc_ + "/ttytype";
    {
        // No TTYTYPE_FILE is set in this block. The file exists with a matching line all the same,
        // so the empty output shows that it is not consulted without the setting.
        ScopedSettings unset;
        write_file(path, "vt100 tty1\n");
        EXPECT_EQ(run_ttytype("tty1").out, "");
    }
    ScopedSettings settings("TTYTYPE_FILE " + path + "\n");
    // Mode 0600 leaves reading to the owner, so the child that becomes uid 1000 is denied.
    write_file(path, "vt100 tty1\n", 0600);
    const RunResult unreadable = run_ttytype("tty1", nullptr, 1000);
    EXPECT_EQ(unreadable.exit_code(), 0);
    EXPECT_EQ(unreadable.out, "");
    // The failure to open is reported on stderr with the path, but ttytype still returns, and the
    // child ends with 0.
    EXPECT_EQ(unreadable.err, path + ": Permission denied\n");

    // A missing file, unlike an unreadable one, is passed over without a message.
    remove_tree(path);
    const RunResult missing = run_ttytype("tty1");
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "");
}

TEST_F(SessionStartTest, TimeZoneFromTheFirstLineOrTheSettings) {
    const std::string path = etc_ + "/timezone";
    // The file's first line wins over ENV_TZ, and its second line is ignored. An empty file counts
    // as no file, so ENV_TZ decides. With neither, the zone is CST6CDT, and an ENV_TZ that holds a
    // path instead of a TZ= entry leads there too.
    const struct {
        const char *file;  // null: no file
        std::string settings;
        std::string zone;
    } cases[] = {
        {"TZ=UTC\n", "", "TZ=UTC"},
        // A last line without newline keeps its last character.
        {"TZ=UTC", "", "TZ=UTC"},
        {"TZ=Europe/Paris\nTZ=Asia/Tokyo\n", "ENV_TZ TZ=EST5EDT\n", "TZ=Europe/Paris"},
        {nullptr, "", "TZ=CST6CDT"},
        {nullptr, "ENV_TZ TZ=EST5EDT\n", "TZ=EST5EDT"},
        {nullptr, "ENV_TZ /system/etc/tz\n", "TZ=CST6CDT"},
        {"", "ENV_TZ TZ=EST5EDT\n", "TZ=EST5EDT"},
    };
    for (const auto &c : cases) {
        // All cases use the same path, so the file of the previous case must go, or a case without
        // a file would read it.
        remove_tree(path);
        if (c.file != nullptr) write_file(path, c.file);
        ScopedSettings settings(c.settings);
        EXPECT_STREQ(tz(path.c_str()), c.zone.c_str())
            << (c.file != nullptr ? c.file : "no file") << ", " << c.settings;
    }
}

// shell() in a child with the environment {A=1, HOME=/h}; the child exits
// with what shell returned when errno agrees, 100 otherwise.
RunResult run_shell(const std::string &file, const char *arg) {
    // A successful shell() replaces the child, and the exit code is then that of the program
    // started. The lines after the call run only when nothing could be executed.
    return run_in_child([&] {
        // The entries are arrays because envp takes pointers to writable characters, which string
        // literals do not give.
        char a[] = "A=1", home[] = "HOME=/h";
        char *const envp[] = {a, home, nullptr};
        const int error = shell(file.c_str(), arg, envp);
        return error == errno ? error : 100;
    });
}

TEST_F(SessionStartTest, ShellGetsALoginNameOrTheGivenOneAndTheEnvironment) {
    const std::string sh = sandbox_root() + "/system/bin/sh";
    install_standin(sh, 7);
    EXPECT_EQ(run_shell(sh, nullptr).exit_code(), 7);
    EXPECT_EQ(run_shell(sh, "custom").exit_code(), 7);
    const std::vector<StandinCall> calls = standin_calls(sh);
    ASSERT_EQ(calls.size(), 2u);
    // Without a given name, argv[0] is the base name of the file with a dash in front, the usual
    // sign of a login shell. A given name is passed on unchanged, with no dash.
    EXPECT_EQ(calls[0].argv, Strings{"-sh"});
    EXPECT_EQ(calls[1].argv, Strings{"custom"});
    EXPECT_EQ(calls[0].env, (Strings{"A=1", "HOME=/h"}));
}

TEST_F(SessionStartTest, ScriptWithoutInterpreterLineRunsUnderBinSh) {
    make_dirs(sandbox_root() + "/bin");
    const std::string bin_sh = TARVIK_PATH_BIN_SH;
    install_standin(bin_sh, 0);
    const std::string script = sandbox_root() + "/system/bin/rc";
    // The file needs its execute bits: without them the kernel answers EACCES, and the fallback
    // for a file of unknown format would not be reached.
    write_file(script, "echo hello\n", 0755);
    EXPECT_EQ(run_shell(script, nullptr).exit_code(), 0);
    const std::vector<StandinCall> calls = standin_calls(bin_sh);
    ASSERT_EQ(calls.size(), 1u);
    // The script's path becomes an argument of sh, and the lone "-" before it ends the options.
    // The environment must survive this second attempt unchanged.
    EXPECT_EQ(calls[0].argv, (Strings{"sh", "-", script}));
    EXPECT_EQ(calls[0].env, (Strings{"A=1", "HOME=/h"}));
}

TEST_F(SessionStartTest, ShellThatCannotRunIsReportedWithItsError) {
    const std::string script = sandbox_root() + "/system/bin/rc";
    const std::string plain = sandbox_root() + "/system/bin/plain";
    write_file(script, "echo hello\n", 0755);
    write_file(plain, "echo hello\n", 0644);
    // A file without execute bits gives EACCES even to the superuser. The script has them but no
    // interpreter line, and no /bin/sh is installed in this test, so its ENOENT comes from the
    // fallback.
    const struct {
        std::string file;
        int error;
    } cases[] = {
        {sandbox_root() + "/system/bin/missing", ENOENT},
        {plain, EACCES},
        // No /bin/sh for the script: the fallback's error counts.
        {script, ENOENT},
    };
    for (const auto &c : cases) {
        const RunResult run = run_shell(c.file, nullptr);
        EXPECT_EQ(run.exit_code(), c.error) << c.file;
        // The message names the file that was asked for, also when the error arose from running
        // /bin/sh in its place.
        EXPECT_EQ(run.err, "Cannot execute " + c.file + ": " + std::strerror(c.error) + "\n");
    }
    // A null file is refused with EINVAL before anything is executed, and without a message.
    const RunResult none = run_in_child([] { return shell(nullptr, nullptr, nullptr); });
    EXPECT_EQ(none.exit_code(), EINVAL);
    EXPECT_EQ(none.err, "");
}

// The whole road: the table that setup_env fills is the shell's
// environment.
TEST_F(SessionStartTest, ShellRunsWithTheSessionTable) {
    const std::string sh = sandbox_root() + "/system/bin/sh";
    install_standin(sh, 0);
    const std::string home = sandbox_root() + "/home";
    make_dirs(home);
    const std::string zone = etc_ + "/timezone";
    write_file(zone, "TZ=UTC\n");
    ScopedSettings settings("ENV_PATH /usr/bin\n");
    const RunResult run = run_in_child([&] {
        passwd pw = {};
        // The texts are heap copies because setup_env may put others in their place, as it does
        // for an empty shell or a missing home.
        pw.pw_name = strdup("alice");
        pw.pw_dir = strdup(home.c_str());
        pw.pw_shell = strdup(sh.c_str());
        pw.pw_uid = 1000;
        // The order matters: initenv prepares the table, setup_env fills it, and the zone is added
        // before shell receives newenvp.
        initenv();
        setup_env(&pw);
        // The null second argument fits a text that is already a whole NAME=value entry, such as
        // TZ=UTC.
        addenv(tz(zone.c_str()), nullptr);
        return shell(pw.pw_shell, nullptr, newenvp);
    });
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    const std::vector<StandinCall> calls = standin_calls(sh);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, Strings{"-sh"});
    // The comparison is exact and in order of insertion, so a variable leaking in from the test's
    // own environment would fail it.
    EXPECT_EQ(calls[0].env, (Strings{"HOME=" + home, "SHELL=" + sh, "USER=alice", "LOGNAME=alice",
                                     "PATH=/usr/bin", "TZ=UTC"}));
}

}  // namespace
