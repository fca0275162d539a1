// Becoming the user in forked children running as root, checked with the
// kernel's own view of the IDs and groups; the terminal hand-over on a real
// pseudo-terminal.
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/session/child.hpp"
#include "tests/support/emulation.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

using namespace tarvik::test;

namespace {
// Every group list the process installs, in call order.
std::vector<std::vector<gid_t>> g_setgroups_calls;
}  // namespace

// Stands in for the C library's setgroups so that the tests see each list
// the library installs; the kernel still gets it.
extern "C" int setgroups(size_t size, const gid_t *list) noexcept {
    // The list is recorded before the kernel decides, so a refused one shows up too. A child adds
    // to its own copy of the vector, so it has to print what it wants the test to see.
    g_setgroups_calls.emplace_back(list, list + size);
    // The raw system call avoids calling this replacement again. It changes only the calling
    // thread.
    return static_cast<int>(syscall(SYS_setgroups, size, list));
}

namespace {

// Neither root's ID nor a group in kGroups, so 4242 in a result can only come from the account.
constexpr uid_t kUser = 4242;
// alice is listed in wheel alone, so staff must not appear among her groups. video and tty have no
// members and are reached only by name, through a setting.
constexpr const char *kGroups =
    "wheel:x:5001:alice,bob\n"
    "staff:x:5002:bob\n"
    "video:x:5003:\n"
    "tty:x:5005:\n";

// pw_name points into the object's own string, so a copy would still point at the original's name.
// The other fields are zero or null.
struct Account {
    std::string name = "alice";
    struct passwd pw = {};
    Account() {
        pw.pw_name = name.data();
        pw.pw_uid = kUser;
        pw.pw_gid = kUser;
    }
};

std::vector<gid_t> groups_now() {
    // The first call only asks for the number of groups. Sorting makes the text independent of the
    // order in which the kernel lists them.
    std::vector<gid_t> groups(getgroups(0, nullptr));
    groups.resize(getgroups(groups.size(), groups.data()));
    std::sort(groups.begin(), groups.end());
    return groups;
}

std::string join(const std::vector<gid_t> &ids) {
    std::string text;
    for (gid_t id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text;
}

// The identity the kernel gives the process, real, effective and saved.
std::string identity_now() {
    // The saved IDs count as well: a process that kept root as its saved user ID could switch back
    // to it.
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    return "uid " + join({ruid, euid, suid}) + "; gid " + join({rgid, egid, sgid}) + "; groups " +
           join(groups_now());
}

// Returns 0 so that a child's body can end with "return print(...)" and exit successfully.
int print(const std::string &text) {
    fputs(text.c_str(), stdout);
    return 0;
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // Written after the reset, so that the test's groups are the ones in place.
        write_file(TARVIK_PATH_GROUP, kGroups);
    }
    TempDir dir_;
};

using SetupUidGidTest = SessionTest;

TEST_F(SetupUidGidTest, BecomesTheUserWithTheGroupsThatListHim) {
    // The list mixes both separators, and wheel is a group alice already has; it must not appear
    // twice.
    ScopedSettings settings("CONSOLE_GROUPS wheel,audio:video\n");
    Account account;
    for (bool console : {false, true}) {
        RunResult run = run_in_child([&] {
            // The identity is printed only after success. A failure exits with 1 and leaves the
            // output empty.
            if (setup_uid_gid(&account.pw, console) != 0) return 1;
            return print(identity_now());
        });
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        // CONSOLE_GROUPS adds audio (an Android group) and video for a
        // console login only.
        EXPECT_EQ(run.out,
                  console ? "uid 4242 4242 4242; gid 4242 4242 4242; groups 1005 4242 5001 5003"
                          : "uid 4242 4242 4242; gid 4242 4242 4242; groups 4242 5001");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(SetupUidGidTest, FailedChangesAreReportedAndStopTheSwitch) {
    struct Case {
        const char *what;
        int (*change)(const struct passwd *);
        uid_t caller, uid;
        gid_t gid;
        const char *err, *syslog;
    };
    // The whole switch stops at a failed group change, before the user ID.
    auto switch_to = +[](const struct passwd *pw) { return setup_uid_gid(pw, false); };
    // In the second case the child gives up its user ID but is still in group 0, so setting group
    // 0 succeeds and the group list is the first thing refused. The third calls change_uid
    // directly, because the whole switch would stop earlier. The 3 at the start of each log line
    // is the message's priority.
    const Case cases[] = {
        {"no such group ID", switch_to, 0, kUser, static_cast<gid_t>(-1),
         "setgid: Invalid argument\n", "3 bad group ID `-1' for user `alice': Invalid argument\n"},
        // Without the privilege the group ID can stay, but the groups cannot
        // be set.
        {"groups refused", switch_to, kUser, kUser, 0, "initgroups: Operation not permitted\n",
         "3 initgroups failed for user `alice': Operation not permitted\n"},
        {"user ID refused", change_uid, kUser, kUser + 1, 0, "setuid: Operation not permitted\n",
         "3 bad user ID `4243' for user `alice': Operation not permitted\n"},
    };
    for (const auto &c : cases) {
        Account account;
        account.pw.pw_uid = c.uid;
        account.pw.pw_gid = c.gid;
        LoggedRun run = run_logged([&] {
            // The exit codes tell the outcomes apart: 2 when the child could not take on the
            // caller's identity, 1 when the change did not return -1, 0 when it failed as
            // expected.
            if (c.caller != 0 && setresuid(c.caller, c.caller, c.caller) != 0) return 2;
            if (c.change(&account.pw) != -1) return 1;
            return print(std::to_string(getuid()));
        });
        EXPECT_EQ(run.exit_code(), 0) << c.what;
        EXPECT_EQ(run.out, std::to_string(c.caller)) << c.what << ": the user ID stays";
        EXPECT_EQ(run.err, c.err) << c.what;
        EXPECT_EQ(run.syslog, c.syslog) << c.what;
    }
}

using AddGroupsTest = SessionTest;

// Runs add_groups in a child that starts with the given groups; prints its
// result, errno when it failed, and the lists that it installed.
RunResult add_groups_with(const std::vector<gid_t> &initial, const std::string &list) {
    return run_in_child([&] {
        // The starting groups are set by the raw call, so they are not recorded. The clear below
        // drops what the child inherited from the test process.
        if (syscall(SYS_setgroups, initial.size(), initial.data()) != 0) return 2;
        g_setgroups_calls.clear();
        // Cleared so that the name printed after a failure does not come from an earlier call.
        errno = 0;
        int result = add_groups(list.c_str());
        std::string text = std::to_string(result);
        if (result == -1) text += " " + std::string(strerrorname_np(errno));
        for (const auto &call : g_setgroups_calls) text += "; setgroups " + join(call);
        return print(text);
    });
}

TEST_F(AddGroupsTest, AddsTheMissingGroupsInOneCall) {
    // New groups follow the current ones in the order of the list, empty fields are passed over
    // and a repeated name counts once. An unknown name is only a warning. When nothing is missing,
    // setgroups is not called, so the output is just "0".
    struct Case {
        std::vector<gid_t> initial;
        const char *list, *out, *err;
    } cases[] = {
        {{7}, "wheel,audio:video", "0; setgroups 7 5001 1005 5003", ""},
        {{7}, ",,nosuch::wheel,", "0; setgroups 7 5001", "Warning: unknown group nosuch\n"},
        {{5001, 1005}, "wheel:audio", "0", ""},
        {{}, "", "0", ""},
    };
    for (const auto &c : cases) {
        RunResult run = add_groups_with(c.initial, c.list);
        EXPECT_EQ(run.out, c.out) << c.list;
        EXPECT_EQ(run.err, c.err) << c.list;
    }
}

TEST_F(AddGroupsTest, ReadsAnyNumberOfCurrentGroups) {
    // 16 fill the first read exactly; 40 do not fit it at all.
    for (gid_t count : {16u, 40u}) {
        std::vector<gid_t> initial;
        // The IDs ascend, so getgroups lists them in this same order and the expected text can be
        // built by appending wheel's 5001.
        for (gid_t g = 100; g < 100 + count; ++g) initial.push_back(g);
        std::vector<gid_t> expected = initial;
        expected.push_back(5001);
        EXPECT_EQ(add_groups_with(initial, "wheel").out, "0; setgroups " + join(expected)) << count;
    }
}

TEST_F(AddGroupsTest, StopsAtTheSystemsLimit) {
    std::vector<gid_t> full;
    // The numbers start at 100000 so that wheel's 5001 is not already among them and would need
    // one place too many.
    for (long g = 0; g < sysconf(_SC_NGROUPS_MAX); ++g) full.push_back(100000 + g);
    RunResult run = add_groups_with(full, "wheel");
    // A full list is no failure: the result is 0, and no setgroups call follows it.
    EXPECT_EQ(run.out, "0");
    EXPECT_EQ(run.err, "Warning: too many groups\n");
}

TEST_F(AddGroupsTest, RefusesAListOf1024Characters) {
    // The refusal comes before any group is installed, since the output holds no list.
    EXPECT_EQ(add_groups_with({7}, std::string(1024, 'w')).out, "-1 EINVAL");
    // One shorter fits the buffer and is only an unknown name.
    EXPECT_EQ(add_groups_with({7}, std::string(1023, 'w')).out, "0");
}

// A pseudo-terminal: the master stays with the test, the terminal side
// becomes a child's standard input.
class PtyPair {
  public:
    PtyPair() {
        // A constructor cannot use the fatal ASSERT macros, which return a value-less statement
        // from the function, so the failure is only recorded and the descriptors stay -1.
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    }
    ~PtyPair() {
        // The master has to stay open while a child uses the terminal, because closing it hangs up
        // the other side.
        close(master_);
        close(slave_);
    }
    int fd() const { return slave_; }
    std::string path() const { return ttyname(slave_); }

  private:
    int master_ = -1, slave_ = -1;
};

// "uid:gid mode" of an open file.
std::string owner_and_mode(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "fstat failed";
    char mode[8];
    // The mask drops the file-type bits and keeps the permissions with the set-ID and sticky bits,
    // so a plain 0600 prints as "0600".
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode;
}

// chown_tty in a child whose standard input is fd, after prepare.
LoggedRun chown_tty_on(
    int fd, const std::function<bool()> &prepare = [] { return true; }) {
    return run_logged([&] {
        Account account;
        // The descriptor is moved before prepare runs, since prepare may give up root or put
        // another file on standard input. Exit code 2 means that this preparation failed.
        if (dup2(fd, STDIN_FILENO) < 0 || !prepare()) return 2;
        chown_tty(&account.pw);
        // Reached only if chown_tty returns. When it ends the process instead, the output stays
        // empty.
        return print(owner_and_mode(STDIN_FILENO));
    });
}

using ChownTtyTest = SessionTest;

TEST_F(ChownTtyTest, GivesTheTerminalToTheUser) {
    // Without settings the terminal gets the user's own group and mode 0600, and an unknown group
    // name falls back to that group. Digits are taken as an ID, so 5005 needs no lookup.
    // 4294967296 is 2^32, which cut to 32 bits would become 0, root's group.
    struct Case {
        const char *settings, *expected;
    } cases[] = {
        {"", "4242:4242 0600"},
        {"TTYGROUP tty\nTTYPERM 0620\n", "4242:5005 0620"},
        {"TTYGROUP 5005\n", "4242:5005 0600"},
        {"TTYGROUP audio\n", "4242:1005 0600"},
        {"TTYGROUP nosuch\n", "4242:4242 0600"},
        // Too large for a group ID: a name, and no group has it.
        {"TTYGROUP 4294967296\n", "4242:4242 0600"},
    };
    for (const auto &c : cases) {
        // Each case gets a new terminal, so an owner or mode left by the one before cannot pass
        // for a result.
        PtyPair tty;
        ScopedSettings settings(c.settings);
        LoggedRun run = chown_tty_on(tty.fd());
        EXPECT_EQ(run.out, c.expected) << c.settings;
        EXPECT_EQ(run.err, "") << c.settings;
    }
}

TEST_F(ChownTtyTest, LeavesAnythingButATerminalAlone) {
    const std::string secret = dir_ / "shadow";
    write_file(secret, "root:*:1::::::\n", 0600);
    // The child runs as root and could change this file, so an unchanged owner and mode show that
    // chown_tty did not try.
    int fd = open(secret.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LoggedRun run = chown_tty_on(fd);
    close(fd);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "0:0 0600");
    EXPECT_EQ(run.err, "");
}

TEST_F(ChownTtyTest, ATerminalThatCannotBeChangedEndsTheLogin) {
    PtyPair tty;
    ScopedSettings settings;
    // By the time prepare gives up root, the terminal is already on standard input. It still
    // belongs to root, so the change is refused.
    LoggedRun run = chown_tty_on(tty.fd(), [] { return setresuid(kUser, kUser, kUser) == 0; });
    // The 1 comes from within chown_tty, as the child's body would have returned 0 or 2.
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Unable to change owner or mode of tty stdin: Operation not permitted");
    EXPECT_EQ(run.syslog,
              "4 unable to change owner or mode of tty stdin for user `alice': Operation not "
              "permitted\n");
}

TEST_F(ChownTtyTest, AReadOnlyTerminalLetsTheLoginGoOn) {
    PtyPair tty;
    ScopedSettings settings;
    const std::string target = dir_ / "tty";
    write_file(target, "");
    // The same terminal, reached through a read-only bind mount in a mount
    // namespace of the child's own.
    auto read_only = [&] {
        // Making the mounts private keeps the ones below from spreading back to the namespace of
        // the test.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            return false;
        // Two calls are needed because a first bind mount ignores the read-only flag; only the
        // remount applies it.
        if (mount(tty.path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return false;
        // A device can be opened for writing on a read-only mount, but changing its owner through
        // this descriptor fails. O_NOCTTY keeps it from becoming the controlling terminal.
        int fd = open(target.c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 && dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    };
    // Read through the test's own descriptor, which refers to the same terminal as the one behind
    // the bind mount.
    const std::string before = owner_and_mode(tty.fd());
    LoggedRun run = chown_tty_on(tty.fd(), read_only);
    // Exit code 2 means that read_only or the dup2 before it failed, so chown_tty was never
    // called.
    if (run.exit_code() == 2) GTEST_SKIP() << "no read-only bind mount here";
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, before) << "unchanged";
    EXPECT_EQ(run.err, "Unable to change owner or mode of tty stdin: Read-only file system");
    EXPECT_EQ(run.syslog,
              "4 unable to change owner or mode of tty stdin for user `alice': Read-only file "
              "system\n");
}

TEST(PwdInitTest, LiftsLimitsIgnoresSignalsAndMasksFiles) {
    const IgnoredLimits unchecked = ignored_limits({{RLIMIT_AS, "RLIMIT_AS"},
                                                    {RLIMIT_CPU, "RLIMIT_CPU"},
                                                    {RLIMIT_DATA, "RLIMIT_DATA"},
                                                    {RLIMIT_FSIZE, "RLIMIT_FSIZE"},
                                                    {RLIMIT_RSS, "RLIMIT_RSS"},
                                                    {RLIMIT_STACK, "RLIMIT_STACK"}});
    RunResult run = run_in_child([&] {
        // Soft limits only: lifting a hard one takes a privilege that a
        // container may withhold even from root.
        const struct rlimit small = {1 << 20, RLIM_INFINITY};
        // Set to 1 MiB first, so that an unlimited value afterwards must come from pwd_init and
        // not from the surroundings. The file mask and SIGINT are given other values for the same
        // reason.
        setrlimit(RLIMIT_FSIZE, &small);
        setrlimit(RLIMIT_STACK, &small);
        umask(022);
        signal(SIGINT, SIG_DFL);
        pwd_init();
        std::string text;
        struct rlimit limit;
        getrlimit(RLIMIT_CORE, &limit);
        text += "core " + std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max);
        for (int resource :
             {RLIMIT_AS, RLIMIT_CPU, RLIMIT_DATA, RLIMIT_FSIZE, RLIMIT_RSS, RLIMIT_STACK}) {
            // Resources in unchecked are passed over here; the reason for that is reported at the
            // very end.
            if (unchecked.contains(resource)) continue;
            getrlimit(resource, &limit);
            // Only deviations are added to the text, so a single comparison covers every limit and
            // signal, and a failure names the ones that are wrong.
            if (limit.rlim_cur != RLIM_INFINITY || limit.rlim_max != RLIM_INFINITY)
                text += "; limit " + std::to_string(resource) + " stays";
        }
        for (int signal_number :
             {SIGALRM, SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGTSTP, SIGTTOU}) {
            struct sigaction action;
            sigaction(signal_number, nullptr, &action);
            if (action.sa_handler != SIG_IGN)
                text += "; signal " + std::to_string(signal_number) + " not ignored";
        }
        // The mask can only be read by setting a new one, which does no harm in a child about to
        // exit. The result is printed in decimal: 63 is octal 077.
        text += "; umask " + std::to_string(umask(0));
        return print(text);
    });
    EXPECT_EQ(run.out, "core 0 0; umask 63");
    // The skip comes after the comparison, so the checks that could be made still count.
    if (!unchecked.reason.empty()) GTEST_SKIP() << unchecked.reason;
}

}  // namespace
