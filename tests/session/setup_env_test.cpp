// The standard variables of a session, the site's environment file, and
// confinement to a subsystem root; each case runs in a child, which these
// functions change or end.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

using namespace tarvik::test;
using namespace std::string_literals;

namespace {

using Strings = std::vector<std::string>;

// Log messages go to the child's stdout, where a test can compare them and their order with the
// rest of the output. No newline is added here, because the text brings its own. Priority 4 in the
// expected texts is LOG_WARNING.
void print_syslog(int priority, const char *text) {
    std::printf("syslog %d: %s", priority, text);
}

// A record whose texts are heap copies, as setup_env requires.
class Account {
  public:
    // A null shell stays null, so that a record without a shell can be tested; strdup must not be
    // given a null pointer.
    Account(const std::string &dir, const char *shell, uid_t uid = 1000) {
        pw_.pw_name = strdup("alice");
        pw_.pw_dir = strdup(dir.c_str());
        pw_.pw_shell = shell != nullptr ? strdup(shell) : nullptr;
        pw_.pw_uid = uid;
    }
    ~Account() {
        std::free(pw_.pw_name);
        std::free(pw_.pw_dir);
        std::free(pw_.pw_shell);
    }
    // A copy would hold the same three pointers, and the second destructor would free them again.
    Account(const Account &) = delete;
    Account &operator=(const Account &) = delete;
    passwd *get() { return &pw_; }

  private:
    passwd pw_ = {};
};

// What a child prints after setup_env: the table, one entry a line, then
// the record's directory and shell and the current directory.
RunResult run_setup_env(passwd *pw) {
    return run_in_child([pw] {
        // The sink is set inside the child, so the test process keeps its own.
        tarvik::platform::set_syslog_sink(print_syslog);
        initenv();
        setup_env(pw);
        for (size_t i = 0; i < newenvc; ++i) std::printf("%s\n", newenvp[i]);
        char cwd[4096];
        // This last line shows what the table cannot: whether setup_env also replaced the texts in
        // the record, and which directory the process ended up in.
        std::printf("dir=%s shell=%s cwd=%s\n", pw->pw_dir, pw->pw_shell,
                    getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
        return 0;
    });
}

class SetupEnvTest : public testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // The home directory has to exist, since setup_env changes to it and by default ends the
        // process when it cannot.
        home_ = sandbox_root() + "/home/alice";
        make_dirs(home_);
    }

    // The lines the child printed after the four variables that every
    // session gets the same way.
    Strings variables_after_logname(const std::string &settings, uid_t uid = 1000) {
        // The settings stay in force until the method returns, and so for the child's whole run.
        ScopedSettings scoped(settings);
        Account account(home_, "/bin/bash", uid);
        const RunResult run = run_setup_env(account.get());
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        Strings lines = lines_of(run.out);
        const Strings common = {"HOME=" + home_, "SHELL=/bin/bash", "USER=alice", "LOGNAME=alice"};
        // The size is checked first, so that std::equal does not read past the end of a short
        // list.
        EXPECT_TRUE(lines.size() > common.size() &&
                    std::equal(common.begin(), common.end(), lines.begin()))
            << run.out;
        EXPECT_EQ(lines.back(), "dir=" + home_ + " shell=/bin/bash cwd=" + home_);
        // Cuts the four common variables off the front and the "dir=" line off the end. When PATH
        // is the only further variable, six lines were printed and one is returned.
        return Strings(lines.begin() + common.size(), lines.end() - 1);
    }

    // A line counts only when a newline ends it. "a\n\nb" gives "a" and an empty line; the "b"
    // after the last newline is dropped.
    static Strings lines_of(const std::string &text) {
        Strings lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    std::string home_;
};

constexpr const char *kUserPath = "PATH=/data/data/com.velmar/files/usr/bin:/usr/bin";
// The superuser's default search path puts the two system directories before those of an ordinary
// user.
constexpr const char *kRootPath =
    "PATH=/system/bin:/system/xbin:/data/data/com.velmar/files/usr/bin:/usr/bin";

TEST_F(SetupEnvTest, SearchPathBySettingAndKindOfUser) {
    struct Case {
        uid_t uid;
        std::string settings;
        Strings expected;
    };
    // Uid 0 takes ENV_SUPATH and ignores ENV_PATH, while uid 1000 does the reverse. A bare list
    // such as /a:/b gets "PATH=" put before it. A value that already names a variable is added as
    // it stands, so MYPATH=/x leaves the session without a PATH.
    const Case cases[] = {
        {1000, "", {kUserPath}},
        {0, "ENV_PATH /only/users\n", {kRootPath}},
        {1000, "ENV_PATH /a:/b\nENV_SUPATH /root/only\n", {"PATH=/a:/b"}},
        {0, "ENV_SUPATH /sbin\n", {"PATH=/sbin"}},
        {1000, "ENV_PATH MYPATH=/x\n", {"MYPATH=/x"}},
        {1000, "ENV_PATH PATH=/y\n", {"PATH=/y"}},
    };
    for (const Case &c : cases) {
        // The whole rest of the table is compared, so an additional variable fails the case as
        // well as a wrong one.
        EXPECT_EQ(variables_after_logname(c.settings, c.uid), c.expected)
            << "uid " << c.uid << ", settings: " << c.settings;
    }
}

TEST_F(SetupEnvTest, MailOnlyWhenMailCheckIsOn) {
    // MAIL_DIR gives the directory plus the user name, MAIL_FILE a file in the home directory, and
    // MAIL_DIR wins when both are set. With the check on but neither set, there is no MAIL at all.
    const struct {
        std::string settings;
        Strings mail;
    } cases[] = {
        {"MAIL_CHECK_ENAB yes\nMAIL_DIR /var/mail\n", {"MAIL=/var/mail/alice"}},
        {"MAIL_CHECK_ENAB yes\nMAIL_FILE .mail\n", {"MAIL=" + home_ + "/.mail"}},
        {"MAIL_CHECK_ENAB yes\nMAIL_DIR /var/mail\nMAIL_FILE .mail\n", {"MAIL=/var/mail/alice"}},
        {"MAIL_CHECK_ENAB yes\n", {}},
        {"MAIL_CHECK_ENAB no\nMAIL_DIR /var/mail\n", {}},
    };
    for (const auto &c : cases) {
        Strings expected = {kUserPath};
        expected.insert(expected.end(), c.mail.begin(), c.mail.end());
        EXPECT_EQ(variables_after_logname(c.settings), expected) << c.settings;
    }
}

TEST_F(SetupEnvTest, EmptyOrMissingShellBecomesBinSh) {
    // The cast gives both list elements the type const char *; with a plain nullptr the list's
    // type could not be deduced.
    for (const char *shell : {"", static_cast<const char *>(nullptr)}) {
        Account account(home_, shell);
        const RunResult run = run_setup_env(account.get());
        // /bin/sh has to appear twice, as SHELL in the table and in the record itself, because the
        // shell to start is taken from the record.
        EXPECT_EQ(lines_of(run.out),
                  (Strings{"HOME=" + home_, "SHELL=/bin/sh", "USER=alice", "LOGNAME=alice",
                           kUserPath, "dir=" + home_ + " shell=/bin/sh cwd=" + home_}));
    }
}

TEST_F(SetupEnvTest, MissingHomeFallsBackToRootOnlyWithDefaultHome) {
    const std::string missing = home_ + "/gone";
    // One record serves all the runs: a child that changes pw_dir to "/" changes only its own
    // copy, so the next child starts with the missing directory again.
    Account account(missing, "/bin/sh");
    {
        ScopedSettings settings("DEFAULT_HOME yes\n");
        const RunResult run = run_setup_env(account.get());
        EXPECT_EQ(run.exit_code(), 0);
        // The notice to the user comes on stdout before the table. HOME, the record and the
        // current directory must all agree on "/".
        EXPECT_EQ(lines_of(run.out),
                  (Strings{"No directory, logging in with HOME=/", "HOME=/", "SHELL=/bin/sh",
                           "USER=alice", "LOGNAME=alice", kUserPath, "dir=/ shell=/bin/sh cwd=/"}));
    }
    // Leaving DEFAULT_HOME unset has the same effect as "no".
    for (const char *settings : {"", "DEFAULT_HOME no\n"}) {
        ScopedSettings scoped(settings);
        const RunResult run = run_setup_env(account.get());
        // The child's own code returns 0, so exit code 1 shows that setup_env ended the process.
        // The output confirms it: there is a log message but no table.
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_EQ(run.err, "Unable to cd to '" + missing + "'\n");
        EXPECT_EQ(run.out, "syslog 4: unable to cd to `" + missing + "' for user `alice'\n");
    }
}

TEST_F(SetupEnvTest, EnvironmentFileAddsOnlyNameEqualsValueLines) {
    const std::string path = sandbox_root() + "/system/etc/environment";
    // With its newline this line takes 1023 characters, the most that fgets can store in a buffer
    // of 1024 bytes.
    const std::string longest = "LONG=" + std::string(1017, 'v');  // 1022 characters
    // The s suffix makes the joined literals a std::string of full length. As a plain literal the
    // text would end at the NUL in "NUL=a".
    write_file(path,
               "# comment\n"
               "\n"
               "   \n"
               "  FOO=bar\n"
               "\tQUOTED=\"a b\"  \n"
               "SPACED =no\n"
               "export EXPORTED=no\n"
               "=novalue\n"
               "NUL=a\0b\n"
               "EMPTY=\n"
               "FOO=later\n"
               "SAME=a=b\n"s +
                   longest + "\nTAIL=lost");
    // The second FOO replaces the value but keeps the first one's place. Leading blanks go, while
    // quotes and trailing blanks stay in the value. A name is required but a value is not, so
    // "EMPTY=" is kept and "=novalue" is not. SAME is split at its first '='. TAIL has no newline
    // and is dropped.
    EXPECT_EQ(variables_after_logname("ENVIRON_FILE " + path + "\n"),
              (Strings{kUserPath, "FOO=later", "QUOTED=\"a b\"  ", "EMPTY=", "SAME=a=b", longest}));
}

TEST_F(SetupEnvTest, EnvironmentFileEndsAtATooLongLineAndMayBeMissing) {
    const std::string path = sandbox_root() + "/system/etc/environment";
    // One character more than the longest accepted line: "B=" and 1021 times 'x' make 1023, or
    // 1024 with the newline.
    write_file(path, "A=1\nB=" + std::string(1021, 'x') + "\nC=3\n");  // B: 1023 characters
    // C=3 is missing too: the long line is not merely skipped but ends the reading, while A=1 from
    // before it stays.
    EXPECT_EQ(variables_after_logname("ENVIRON_FILE " + path + "\n"), (Strings{kUserPath, "A=1"}));
    EXPECT_EQ(variables_after_logname("ENVIRON_FILE " + path + ".missing\n"), Strings{kUserPath});
}

class SubsystemTest : public testing::Test {
  protected:
    void SetUp() override {
        // Without the superuser's rights even a correct root could not be entered, so the tests
        // are skipped instead of failing.
        if (geteuid() != 0) GTEST_SKIP() << "changing the root directory needs the superuser";
        // Open to everybody: a child that gave up the superuser enters it.
        chmod(dir_.path().c_str(), 0755);
        make_dirs(dir_ / "jail");
        // The marker lies directly in the jail, so it can be read as /marker only after the root
        // has changed.
        write_file(dir_ / "jail/marker", "inside\n");
    }

    // subsystem in a child that first becomes `uid`; the child then prints
    // its directory and /marker.
    static RunResult run_subsystem(const std::string &root, uid_t uid = 0) {
        Account account(root, "/bin/sh");
        passwd *pw = account.get();
        return run_in_child([pw, uid] {
            tarvik::platform::set_syslog_sink(print_syslog);
            // The ids are changed before subsystem is called, so the refusal of the new root meets
            // an ordinary user.
            if (uid != 0 && setresuid(uid, uid, uid) != 0) return 100;
            subsystem(pw);
            char cwd[4096];
            // Reached only when subsystem returns, that is, on success. The current directory is
            // printed as well, since chroot alone does not move the process into the new root.
            std::printf("cwd=%s marker=%s", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?",
                        file_exists("/marker") ? read_file("/marker").c_str() : "none\n");
            return 0;
        });
    }

    TempDir dir_;
};

TEST_F(SubsystemTest, HomeDirectoryBecomesTheRoot) {
    const RunResult run = run_subsystem(dir_ / "jail");
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.out, "cwd=/ marker=inside\n");
}

TEST_F(SubsystemTest, RefusesRelativeMissingOrForbiddenRoots) {
    const std::string missing = dir_ / "missing";
    const std::string jail = dir_ / "jail";
    // The relative root is refused for its form, although a directory of that name exists in the
    // test's own. The other two cases share one message, whether entering the directory or making
    // it the root failed.
    const struct {
        std::string root;
        uid_t uid;
        std::string out;
    } cases[] = {
        {"jail", 0,
         "Invalid root directory 'jail'\nsyslog 4: invalid root `jail' for user `alice'\n"},
        {missing, 0,
         "Can't change root directory to '" + missing + "'\nsyslog 4: no subsystem root `" +
             missing + "' for user `alice'\n"},
        // Entered, but only the superuser may make it the root.
        {jail, 1000,
         "Can't change root directory to '" + jail + "'\nsyslog 4: no subsystem root `" + jail +
             "' for user `alice'\n"},
    };
    for (const auto &c : cases) {
        const RunResult run = run_subsystem(c.root, c.uid);
        EXPECT_EQ(run.exit_code(), 1) << c.root;
        // An exact match also proves that the child ended inside subsystem, because otherwise a
        // "cwd=" line would follow.
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
