// Busy-user detection, against real child processes that changed their
// IDs, their root directory or their user namespace.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tarvik/identity.h"
#include "tarvik/subid.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/parked_child.hpp"

using namespace tarvik::test;

namespace {

constexpr const char *kName = "busyuser";

class UserBusyTest : public ::testing::Test {
  protected:
    // Derived from our process number, so that test runs beside ours (other
    // build trees) do not run processes under the same IDs.
    const uid_t user = 50000 + static_cast<uid_t>(getpid() % 4000) * 2;
    // An ID of the user's subordinate range.
    const uid_t subordinate = user + 1;

    std::string busy_message(pid_t pid) const {
        return std::string("tarvik-test: user ") + kName + " is currently used by process " +
               std::to_string(pid) + "\n";
    }
    // user_busy with its message.
    std::pair<int, std::string> check() const {
        LogCapture log;
        int busy = user_busy(kName, user);
        return {busy, log.text()};
    }
    std::pair<int, std::string> not_busy() const { return {0, ""}; }
};

std::function<std::string()> become(uid_t real, uid_t effective, uid_t saved) {
    return [=] { return setresuid(real, effective, saved) == 0 ? "" : failed_call("setresuid"); };
}

TEST_F(UserBusyTest, AnyOfTheProcessUidsMakesTheUserBusy) {
    EXPECT_EQ(check(), not_busy());
    struct Case {
        const char *which;
        uid_t real, effective, saved;
    } cases[] = {
        {"real", user, 0, 0},
        {"effective", 0, user, 0},
        {"saved", 0, 0, user},
    };
    for (const Case &c : cases) {
        ParkedChild child(become(c.real, c.effective, c.saved));
        ASSERT_TRUE(child.ready()) << child.error();
        EXPECT_EQ(check(), std::make_pair(1, busy_message(child.pid()))) << c.which;
    }
}

TEST_F(UserBusyTest, ProcessesUnderAnotherRootDoNotCount) {
    TempDir jail;
    uid_t uid = user;
    ParkedChild child([&] {
        if (chroot(jail.path().c_str()) != 0 || chdir("/") != 0) return failed_call("chroot");
        return become(uid, uid, uid)();
    });
    ASSERT_TRUE(child.ready()) << child.error();
    EXPECT_EQ(check(), not_busy());
}

// Only that thread's status shows the user: the raw system call changes one
// thread, where the C library's setresuid would change them all.
std::string switch_one_thread(uid_t uid) {
    int done[2];
    if (pipe(done) != 0) return failed_call("pipe");
    std::thread([uid, fd = done[1]] {
        char result = syscall(SYS_setresuid, uid, uid, uid) == 0 ? 'y' : 'n';
        if (write(fd, &result, 1) != 1) return;
        for (;;) pause();
    }).detach();
    char result = 'n';
    if (read(done[0], &result, 1) != 1 || result != 'y') return "the thread's setresuid failed";
    return "";
}

TEST_F(UserBusyTest, AThreadUnderTheUserMakesItsProcessBusy) {
    uid_t uid = user;
    ParkedChild child([uid] { return switch_one_thread(uid); });
    ASSERT_TRUE(child.ready()) << child.error();
    ASSERT_NE(read_file("/proc/" + std::to_string(child.pid()) + "/status").find("Uid:\t0\t0\t0\t"),
              std::string::npos)
        << "the main thread must not run as the user";
    EXPECT_EQ(check(), std::make_pair(1, busy_message(child.pid())));
}

TEST_F(UserBusyTest, AnotherUserNamespaceCountsThroughTheSubordinateRange) {
    TARVIK_REQUIRE_SANDBOX();
    reset_sandbox();
    // The subordinate ranges come from the file, not from a module.
    write_file(sandbox_root() + "/system/etc/nsswitch.conf", "passwd: files\n");
    write_file(sandbox_root() + "/system/etc/subuid",
               std::string(kName) + ":" + std::to_string(subordinate - 5) + ":10\n");
    {
        // In our own namespace a subordinate ID is just another user's.
        ParkedChild here(become(subordinate, subordinate, subordinate));
        ASSERT_TRUE(here.ready()) << here.error();
        EXPECT_EQ(check(), not_busy());
    }
    uid_t uid = subordinate;
    ParkedChild there([uid] {
        std::string why = become(uid, uid, uid)();
        return why.empty() ? unshare_user_namespace() : why;
    });
    if (!there.ready())
        GTEST_SKIP() << "no user namespace for the test child here: " << there.error();
    EXPECT_EQ(check(), std::make_pair(1, busy_message(there.pid())));

    // A caller that holds the database keeps it, and its records answer.
    ASSERT_EQ(sub_uid_open(O_RDONLY), 1);
    EXPECT_EQ(check(), std::make_pair(1, busy_message(there.pid())));
    EXPECT_EQ(sub_uid_close(), 1) << "user_busy closed the caller's database";
}

TEST_F(UserBusyTest, WithoutProcNobodyIsBusy) {
    TempDir empty;
    EXPECT_EXIT(
        {
            if (chroot(empty.path().c_str()) != 0 || chdir("/") != 0) _exit(2);
            _exit(user_busy(kName, user));
        },
        ::testing::ExitedWithCode(0), "^opendir /proc: No such file or directory\n$");
}

int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
}

// A process table of our own, where status files lack the Uid line or
// carry a malformed one; the real kernel always writes it.
TEST_F(UserBusyTest, StatusFilesWithoutAUidLineAreClosedAndSkipped) {
    TempDir root;
    auto add_process = [&](int pid, const std::string &status) {
        std::string dir = root / ("proc/" + std::to_string(pid));
        make_dirs(dir);
        ASSERT_EQ(symlink("/", (dir + "/root").c_str()), 0);
        write_file(dir + "/status", status);
    };
    for (int pid = 100; pid < 164; ++pid) add_process(pid, "Name:\tworker\nState:\tS (sleeping)\n");
    std::string id = std::to_string(user);
    add_process(164, "Name:\tbroken\nUid:\t" + id + "\t" + id + "\n");
    // Exit status: leaked descriptors, plus 100 if the user was found busy.
    EXPECT_EXIT(
        {
            if (chroot(root.path().c_str()) != 0 || chdir("/") != 0) _exit(200);
            int before = open_descriptors();
            int busy = user_busy(kName, user);
            _exit(busy * 100 + open_descriptors() - before);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
