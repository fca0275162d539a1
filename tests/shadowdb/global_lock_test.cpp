// lckpwdf and ulckpwdf: the passwd lock before the shadow lock, one budget
// of 15 tries, and no passwd lock left behind after a failure. The wait
// between tries is replaced, so these tests do not sleep.
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shadowdb/lock_wait.hpp"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

int g_waits = 0;
std::function<void()> g_on_wait;

void count_wait(unsigned seconds) {
    g_waits += static_cast<int>(seconds);
    if (g_on_wait) g_on_wait();
}

// A lock file naming this very process: alive, so never taken over.
void hold_lock(const std::string &file) {
    write_file(file + ".lock", std::to_string(getpid()) + std::string(1, '\0'), 0600);
}

class GlobalLockTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string passwd = dir / "passwd";
    std::string shadow = dir / "shadow";
    tarvik::shadowdb::LockWait saved_wait = tarvik::shadowdb::set_lckpwdf_wait(count_wait);

    void SetUp() override {
        g_waits = 0;
        g_on_wait = nullptr;
        write_file(passwd, "root:x:0:0::/:/bin/sh\n");
        write_file(shadow, "root:*:::::::\n");
        pw_setdbname(passwd.c_str());
        spw_setdbname(shadow.c_str());
    }
    void TearDown() override {
        spw_unlock();
        pw_unlock();
        pw_setdbname(TARVIK_PATH_PASSWD);
        spw_setdbname(TARVIK_PATH_SHADOW);
        tarvik::shadowdb::set_lckpwdf_wait(saved_wait);
        g_on_wait = nullptr;
    }
    void expect_no_pid_files() {
        const std::string pid = "." + std::to_string(getpid());
        EXPECT_FALSE(file_exists(passwd + pid));
        EXPECT_FALSE(file_exists(shadow + pid));
    }
};

TEST_F(GlobalLockTest, TakesAndReleasesBothLocks) {
    ASSERT_EQ(lckpwdf(), 0);
    EXPECT_TRUE(file_exists(passwd + ".lock"));
    EXPECT_TRUE(file_exists(shadow + ".lock"));
    EXPECT_EQ(g_waits, 0);
    ASSERT_EQ(ulckpwdf(), 0);
    EXPECT_FALSE(file_exists(passwd + ".lock"));
    EXPECT_FALSE(file_exists(shadow + ".lock"));
}

TEST_F(GlobalLockTest, GivesUpAfter15TriesOnAHeldPasswdLock) {
    hold_lock(passwd);
    LogCapture log;
    EXPECT_EQ(lckpwdf(), -1);
    EXPECT_EQ(g_waits, 14);
    // One report, from the last try.
    const std::string text = log.text();
    EXPECT_NE(text.find("already used by PID"), std::string::npos) << text;
    EXPECT_EQ(text.find("already used by PID"), text.rfind("already used by PID")) << text;
    EXPECT_FALSE(file_exists(shadow + ".lock"));
    EXPECT_FALSE(__pw_get_db()->locked);
    EXPECT_FALSE(shadow_db.locked);
    expect_no_pid_files();
}

TEST_F(GlobalLockTest, ReleasesThePasswdLockWhenTheShadowLockIsHeld) {
    hold_lock(shadow);
    LogCapture log;
    EXPECT_EQ(lckpwdf(), -1);
    EXPECT_EQ(g_waits, 14);
    EXPECT_FALSE(file_exists(passwd + ".lock"));
    EXPECT_FALSE(__pw_get_db()->locked);
    EXPECT_EQ(held_lock_count, 0);
    expect_no_pid_files();
}

// Tries spent on the passwd lock are taken from the shadow lock's: three
// failed passwd tries leave twelve for the shadow lock.
TEST_F(GlobalLockTest, BothLocksShareOneBudget) {
    hold_lock(passwd);
    hold_lock(shadow);
    g_on_wait = [this] {
        if (g_waits == 3) unlink((passwd + ".lock").c_str());
    };
    LogCapture log;
    EXPECT_EQ(lckpwdf(), -1);
    EXPECT_EQ(g_waits, 3 + 11);
    EXPECT_FALSE(file_exists(passwd + ".lock"));
}

TEST_F(GlobalLockTest, ShadowLockWonLateStillSucceeds) {
    hold_lock(shadow);
    g_on_wait = [this] {
        if (g_waits == 5) unlink((shadow + ".lock").c_str());
    };
    ASSERT_EQ(lckpwdf(), 0);
    EXPECT_EQ(g_waits, 5);
    EXPECT_TRUE(shadow_db.locked);
    EXPECT_EQ(ulckpwdf(), 0);
}

// Waiting cures only a lock held by a live process.
TEST_F(GlobalLockTest, IncurableFailuresEndTheTriesAtOnce) {
    spw_setdbname((dir / "missing/shadow").c_str());
    LogCapture log;
    EXPECT_EQ(lckpwdf(), -1);
    EXPECT_EQ(g_waits, 0);
    EXPECT_NE(log.text().find("No such file or directory"), std::string::npos) << log.text();
    EXPECT_FALSE(file_exists(passwd + ".lock"));
    EXPECT_FALSE(__pw_get_db()->locked);
}

TEST_F(GlobalLockTest, UnlockKeepsTheShadowLockWhenThePasswdUnlockFails) {
    ASSERT_EQ(spw_lock(), 1);
    EXPECT_EQ(ulckpwdf(), -1);
    EXPECT_TRUE(shadow_db.locked);
    EXPECT_TRUE(file_exists(shadow + ".lock"));
}

}  // namespace
