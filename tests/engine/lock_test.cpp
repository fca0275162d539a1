// Lock files: taking, sharing within a process, stale takeover and refusals.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "engine/internal.hpp"
#include "tests/engine/test_db.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

int g_waits = 0;
void count_wait(unsigned seconds) {
    g_waits += static_cast<int>(seconds);
}

class LockTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "db";
    std::string lock = path + ".lock";
    commonio_db db = make_kv_db(path);
    tarvik::engine::LockWait saved_wait = tarvik::engine::set_lock_wait(count_wait);

    void SetUp() override {
        g_waits = 0;
        write_file(path, "a:1\n");
    }
    void TearDown() override {
        commonio_unlock(&db);
        tarvik::engine::set_lock_wait(saved_wait);
    }
    // No PID file of any attempt may be left beside the database.
    void expect_no_pid_file() { EXPECT_FALSE(file_exists(path + "." + std::to_string(getpid()))); }
};

pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string pid_text(pid_t pid) {
    return std::to_string(pid) + std::string(1, '\0');
}

TEST_F(LockTest, LockHoldsThePidAndCountsOncePerHandle) {
    ASSERT_EQ(commonio_lock(&db), 1);
    EXPECT_EQ(read_file(lock), pid_text(getpid()));
    EXPECT_EQ(held_lock_count, 1);
    ASSERT_EQ(commonio_lock(&db), 1);
    EXPECT_EQ(held_lock_count, 1);
    expect_no_pid_file();

    EXPECT_EQ(commonio_unlock(&db), 1);
    EXPECT_FALSE(file_exists(lock));
    EXPECT_EQ(held_lock_count, 0);
    EXPECT_EQ(commonio_unlock(&db), 0);
}

TEST_F(LockTest, StaleLockIsTakenOverAtOnce) {
    write_file(lock, pid_text(dead_pid()), 0600);
    LogCapture log;
    ASSERT_EQ(commonio_lock(&db), 1);
    EXPECT_EQ(g_waits, 0);
    EXPECT_EQ(read_file(lock), pid_text(getpid()));
    EXPECT_EQ(log.text(), "");
    expect_no_pid_file();
}

TEST_F(LockTest, LiveHolderExhaustsTheRetrySchedule) {
    pid_t holder = fork();
    if (holder == 0) {
        pause();
        _exit(0);
    }
    write_file(lock, pid_text(holder), 0600);
    LogCapture log;
    errno = 0;
    EXPECT_EQ(commonio_lock(&db), 0);
    EXPECT_EQ(errno, EEXIST);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(g_waits, 14);  // 15 attempts, one second apart
    EXPECT_EQ(log.text(), "tarvik-test: lock " + lock + " already used by PID " +
                              std::to_string(holder) + "\n");
    EXPECT_FALSE(db.locked);
    EXPECT_EQ(held_lock_count, 0);
    expect_no_pid_file();
}

TEST_F(LockTest, MalformedLockFilesAreReported) {
    struct Case {
        std::string content;
        std::string message;
    } cases[] = {
        {"", "tarvik-test: existing lock file " + lock + " without a PID\n"},
        {"123\n", "tarvik-test: existing lock file " + lock + " with an invalid PID '123\n'\n"},
        {"abc", "tarvik-test: existing lock file " + lock + " with an invalid PID 'abc'\n"},
        {"0", "tarvik-test: existing lock file " + lock + " with an invalid PID '0'\n"},
        {"-1", "tarvik-test: existing lock file " + lock + " with an invalid PID '-1'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        write_file(lock, c.content, 0600);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(commonio_lock_nowait(&db, true), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.text(), c.message);
        expect_no_pid_file();
    }
}

TEST_F(LockTest, GetPidAcceptsOnlyAWholeProcessId) {
    struct Case {
        const char *text;
        int ok;
        pid_t pid;
    } cases[] = {{"42", 1, 42},
                 {"2147483647", 1, 2147483647},
                 {"2147483648", 0, 0},
                 {"", 0, 0},
                 {"12x", 0, 0},
                 {" 7", 1, 7},
                 {"99999999999999999999", 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        pid_t pid = 0;
        EXPECT_EQ(get_pid(c.text, &pid), c.ok);
        if (c.ok) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

TEST_F(LockTest, OtherUsersGetOneAttemptAndPermissionDenied) {
    chmod(dir.path().c_str(), 0755);  // readable, not writable, by others
    std::string err_path = dir / "stderr";
    int err_fd = open(err_path.c_str(), O_CREAT | O_WRONLY, 0666);
    pid_t child = fork();
    if (child == 0) {
        dup2(err_fd, 2);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
        int result = commonio_lock(&db);
        _exit(result == 0 && g_waits == 0 ? 0 : 91);
    }
    close(err_fd);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(err_path), "tarvik-test: Permission denied.\n");
    EXPECT_FALSE(file_exists(lock));
}

TEST_F(LockTest, UnlockDiscardsUnwrittenChanges) {
    ASSERT_EQ(commonio_lock(&db), 1);
    ASSERT_EQ(commonio_open(&db, O_RDWR), 1);
    KvRecord r{"b", "2"};
    kv_record view = r.view();
    ASSERT_EQ(commonio_append(&db, &view), 1);
    EXPECT_EQ(commonio_unlock(&db), 1);
    EXPECT_FALSE(db.is_open);
    EXPECT_EQ(read_file(path), "a:1\n");
    EXPECT_FALSE(file_exists(path + "-"));
    EXPECT_FALSE(file_exists(lock));
}

}  // namespace
