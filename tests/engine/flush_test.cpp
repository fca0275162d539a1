// The directory-cache flush after the last unlock that follows a write-back.
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/paths.h"
#include "tests/engine/test_db.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

std::vector<std::string> g_syslog;
void record_syslog(int priority, const char *text) {
    g_syslog.push_back(std::to_string(priority) + " " + text);
}

class FlushTest : public ::testing::Test {
  protected:
    std::string root = TARVIK_ROOT;
    std::string tool = TARVIK_PATH_SSS_CACHE;
    // The sink is swapped while the fixture is constructed, before SetUp runs, so TearDown has the
    // former one to restore.
    tarvik::platform::SyslogSink saved = tarvik::platform::set_syslog_sink(record_syslog);

    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        g_syslog.clear();
        cache_flush_pending = false;
    }
    void TearDown() override { tarvik::platform::set_syslog_sink(saved); }

    // Returns with the database closed but still locked, so that the caller decides when the
    // unlock happens. O_CREAT lets it start from a missing file.
    void change(commonio_db &db) {
        ASSERT_EQ(commonio_lock(&db), 1);
        ASSERT_EQ(commonio_open(&db, O_RDWR | O_CREAT), 1);
        KvRecord r{"a", "1"};
        kv_record view = r.view();
        ASSERT_EQ(commonio_append(&db, &view), 1);
        ASSERT_EQ(commonio_close(&db), 1);
    }
};

TEST_F(FlushTest, RunsOnceAfterTheLastUnlockFollowingAWriteBack) {
    install_standin(tool, 0, StandinScope::ThisTest);
    commonio_db first = make_kv_db(root + "/system/etc/first");
    commonio_db second = make_kv_db(root + "/system/etc/second");
    change(first);
    // This second lock keeps the unlock of first from being the last one, so the flush has to wait
    // for second.
    ASSERT_EQ(commonio_lock(&second), 1);

    ASSERT_EQ(commonio_unlock(&first), 1);
    EXPECT_TRUE(standin_calls(tool).empty());
    ASSERT_EQ(commonio_unlock(&second), 1);

    auto calls = standin_calls(tool);
    ASSERT_EQ(calls.size(), 1u);
    // One run covers both caches: -U and -G are joined in a single argument.
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"", "-UG"}));
    EXPECT_TRUE(calls[0].env.empty());
    EXPECT_FALSE(cache_flush_pending);
    EXPECT_TRUE(g_syslog.empty());

    // Without a write-back, unlocking flushes nothing.
    ASSERT_EQ(commonio_lock(&first), 1);
    ASSERT_EQ(commonio_unlock(&first), 1);
    EXPECT_EQ(standin_calls(tool).size(), 1u);
}

TEST_F(FlushTest, MissingToolIsSilent) {
    commonio_db db = make_kv_db(root + "/system/etc/db");
    LogCapture log;
    change(db);
    ASSERT_EQ(commonio_unlock(&db), 1);
    EXPECT_TRUE(g_syslog.empty());
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(flush_sssd_cache(SSSD_DB_PASSWD), 0);
}

TEST_F(FlushTest, SelectionAndFailures) {
    install_standin(tool, 0, StandinScope::ThisTest);
    // An empty selection succeeds without running the tool, which is why only the group flush is
    // recorded below.
    EXPECT_EQ(flush_sssd_cache(0), 0);
    EXPECT_EQ(flush_sssd_cache(SSSD_DB_GROUP), 0);
    auto calls = standin_calls(tool);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"", "-G"}));

    // With exit status 3 the flush returns -1 and logs two warnings: first the tool's status, then
    // the failed flush.
    install_standin(tool, 3, StandinScope::ThisTest);
    EXPECT_EQ(flush_sssd_cache(SSSD_DB_PASSWD | SSSD_DB_GROUP), -1);
    EXPECT_EQ(g_syslog,
              (std::vector<std::string>{
                  std::to_string(LOG_WARNING) + " tarvik-test: sss_cache exited with status 3",
                  std::to_string(LOG_WARNING) + " tarvik-test: Failed to flush the sssd cache.",
              }));
}

// Other test processes run write-backs beside this one, and each runs the
// sandbox's sss_cache: they must neither show up in this test's calls nor
// get this test's failing stand-in.
TEST_F(FlushTest, AStandinForThisTestLooksAbsentToOtherProcesses) {
    install_standin(tool, 3, StandinScope::ThisTest);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        // _exit skips the exit handlers and buffered output inherited from the test process.
        // Status 0 means that the flush succeeded and that the child's own copy of g_syslog stayed
        // empty.
        _exit(flush_sssd_cache(SSSD_DB_PASSWD) == 0 && g_syslog.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(standin_calls(tool).empty());
    EXPECT_EQ(flush_sssd_cache(SSSD_DB_PASSWD), -1);
    EXPECT_EQ(standin_calls(tool).size(), 1u);
}

}  // namespace
