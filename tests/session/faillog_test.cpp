// The failure-count file and the failure log, checked byte by byte against
// the device's record layout.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "platform/login_records.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/session/child.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

namespace {

using tarvik::test::file_exists;
using tarvik::test::read_file;
using tarvik::test::run_in_child;
using tarvik::test::ScopedSettings;
using tarvik::test::write_file;

// The sink is a plain function without a context pointer, so its messages have to go to a global.
// Other priorities are dropped: an empty list means no warnings, not no messages.
std::vector<std::string> g_syslog;
void record_syslog(int priority, const char *text) {
    if (priority == LOG_WARNING) g_syslog.emplace_back(text);
}

template <typename T>
void put_le(std::string &bytes, size_t offset, T value) {
    // The value is widened to 64 bits and cut into bytes, lowest first, whatever the host's byte
    // order. An int16_t of -3 becomes fd ff.
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[offset + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xff);
}

template <typename T>
T get_le(const std::string &bytes, size_t offset) {
    uint64_t value = 0;
    // The cast to unsigned char matters: a byte such as 0xff would otherwise be sign-extended and
    // set all the higher bits of value.
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    return static_cast<T>(value);
}

// A 32-byte record as the device stores it.
std::string record_bytes(int16_t count, int16_t max, const std::string &line, int64_t when,
                         int64_t locktime) {
    // The count is at 0, the maximum at 2, the terminal name at 4 to 15, the time at 16 and the
    // lock time at 24. Unused name bytes stay zero; a name of more than 12 bytes would run into
    // the time.
    std::string bytes(32, '\0');
    put_le(bytes, 0, count);
    put_le(bytes, 2, max);
    bytes.replace(4, line.size(), line);
    put_le(bytes, 16, when);
    put_le(bytes, 24, locktime);
    return bytes;
}

// A failure-count file holding rec for uid, zeros before it.
void write_faillog(uid_t uid, const std::string &rec) {
    // For user 1 the file is 64 bytes long, 32 zeros and then the record. The gap is made of real
    // bytes, so this suits small user IDs.
    write_file(TARVIK_PATH_FAILLOG, std::string(uid * 32, '\0') + rec);
}

std::string record_on_file(uid_t uid) {
    // substr throws when the file ends before the record's offset, so a missing record fails the
    // test instead of comparing as empty.
    return read_file(TARVIK_PATH_FAILLOG).substr(uid * 32, 32);
}

class FaillogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        tarvik::test::reset_sandbox();
        g_syslog.clear();
        // The former sink is kept so that TearDown can put it back and later tests do not write to
        // g_syslog.
        previous_ = tarvik::platform::set_syslog_sink(record_syslog);
    }
    void TearDown() override { tarvik::platform::set_syslog_sink(previous_); }
    tarvik::platform::SyslogSink previous_ = nullptr;
};

TEST_F(FaillogTest, FirstFailureWritesTheRecordAtItsOffsetAndLeavesAZeroGap) {
    write_file(TARVIK_PATH_FAILLOG, "");
    faillog_record rec;
    // The record's time cannot be known in advance. It is read back from the file, checked to lie
    // between the two clock readings, and then used to build the expected bytes.
    const int64_t before = time(nullptr);
    failure(1000, "tty3", &rec);
    const int64_t after = time(nullptr);

    const std::string file = read_file(TARVIK_PATH_FAILLOG);
    // User 1000's record starts at 1000 * 32 = 32000 and ends the file at 32032.
    ASSERT_EQ(file.size(), 1001u * 32);
    EXPECT_EQ(file.substr(0, 32000), std::string(32000, '\0'));
    const std::string written = file.substr(32000);
    const int64_t when = get_le<int64_t>(written, 16);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    EXPECT_EQ(written, record_bytes(1, 0, "tty3", when, 0));
    // Comparing all 32 bytes shows that the structure handed back has the same layout as the
    // record on file.
    EXPECT_EQ(std::memcmp(&rec, written.data(), 32), 0);
}

TEST_F(FaillogTest, HighUidIsWrittenAt64BitOffsetAndTheGapStaysSparse) {
    write_file(TARVIK_PATH_FAILLOG, "");
    faillog_record rec;
    // The offset is 4000000000 * 32 = 128000000000, far beyond 32 bits; a truncated one would give
    // a much smaller file.
    const uid_t uid = 4000000000u;
    failure(uid, "pts/1", &rec);
    struct stat st;
    ASSERT_EQ(stat(TARVIK_PATH_FAILLOG, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (uint64_t{uid} + 1) * 32);
    // st_blocks counts units of 512 bytes, so the bound is 32 KiB.
    EXPECT_LT(st.st_blocks, 64);  // a few pages, not 128 GB
    EXPECT_EQ(rec.fl_count, 1);
}

TEST_F(FaillogTest, LongTerminalNamesKeepElevenCharactersAndTheTwelfthByte) {
    std::string old = record_bytes(0, 0, "", 0, 0);
    // The name field starts at offset 4, so this is its twelfth and last byte. The new name must
    // replace the eleven before it and leave this one alone.
    old[4 + 11] = 'Z';
    write_faillog(1, old);
    faillog_record rec;
    failure(1, "abcdefghijklmnopqrst", &rec);
    EXPECT_EQ(record_on_file(1).substr(4, 12), "abcdefghijkZ");
}

TEST_F(FaillogTest, CountStopsAtItsLargestValueAndNegativeCountsStay) {
    // 32767 is the largest int16_t; one more would wrap to a negative count.
    const struct {
        int16_t before, after;
    } cases[] = {{0, 1}, {32766, 32767}, {32767, 32767}, {-3, -3}};
    for (const auto &c : cases) {
        write_faillog(0, record_bytes(c.before, 0, "", 0, 0));
        faillog_record rec;
        failure(0, "tty1", &rec);
        EXPECT_EQ(rec.fl_count, c.after) << c.before;
        EXPECT_EQ(get_le<int16_t>(record_on_file(0), 0), c.after) << c.before;
    }
}

TEST_F(FaillogTest, MissingFileTurnsCountingOff) {
    faillog_record rec;
    failure(5, "tty1", &rec);
    // A missing file lets the user in without a warning and is not created, unlike a file that
    // exists but cannot be opened, which is logged.
    EXPECT_EQ(failcheck(5, &rec, false), 1);
    EXPECT_FALSE(file_exists(TARVIK_PATH_FAILLOG));
    EXPECT_TRUE(g_syslog.empty());
}

TEST_F(FaillogTest, TooManyFailuresRefuseAndTheRefusalKeepsTheCount) {
    write_faillog(7, record_bytes(2, 3, "tty1", 100, 0));
    faillog_record rec;
    // With 2 failures of 3 allowed the user gets in. The count reaches 3 after the next failure,
    // so this call with true cannot have cleared it; a cleared count would only have reached 1.
    EXPECT_EQ(failcheck(7, &rec, true), 1);
    failure(7, "tty1", &rec);
    EXPECT_EQ(rec.fl_count, 3);
    // A count equal to the maximum already refuses, and the last argument makes no difference to
    // that.
    EXPECT_EQ(failcheck(7, &rec, true), 0);
    EXPECT_EQ(failcheck(7, &rec, false), 0);
    EXPECT_EQ(get_le<int16_t>(record_on_file(7), 0), 3);
}

TEST_F(FaillogTest, LockTimeEndsStrictlyAfterItsLength) {
    // The stored count of 5 is above the maximum of 3 in each case, so the lock time alone
    // decides.
    const struct {
        int64_t when;  // seconds before now, or a time of its own
        bool before_now;
        int64_t locktime;
        int allowed;
    } cases[] = {
        {600, true, 600, 0},  // exactly the lock's length: still locked
        {601, true, 600, 1},
        // The end of the lock does not fit in 64 bits: still locked.
        {INT64_MAX - 10, false, 100, 0},
        {1000, true, INT64_MAX, 0},
    };
    for (const auto &c : cases) {
        // A repeated pass writes the record afresh, because the discarded call may already have
        // cleared the count on file.
        for (bool checked = false; !checked;) {
            const int64_t now = time(nullptr);
            const int64_t when = c.before_now ? now - c.when : c.when;
            const std::string stored = record_bytes(5, 3, "tty1", when, c.locktime);
            write_faillog(2, stored);
            faillog_record rec;
            const int allowed = failcheck(2, &rec, false);
            // A call across a second's boundary proves nothing: it is made again.
            if (time(nullptr) != now) continue;
            checked = true;
            EXPECT_EQ(allowed, c.allowed) << when << "+" << c.locktime;
            // The caller's copy keeps the count from before the reset, so the failures can still
            // be shown after a successful check.
            EXPECT_EQ(rec.fl_count, 5);
            // A successful check clears the count on file, and only the count.
            EXPECT_EQ(record_on_file(2),
                      c.allowed ? record_bytes(0, 3, "tty1", when, c.locktime) : stored);
        }
    }
}

TEST_F(FaillogTest, UserWithoutRecordIsLetInAndNothingIsWritten) {
    // The file ends at byte 32, while user 3's record would start at 96. User 0 is over the limit,
    // so reading the wrong record would show up as a refusal.
    write_faillog(0, record_bytes(9, 1, "", 0, 0));
    faillog_record rec;
    EXPECT_EQ(failcheck(3, &rec, false), 1);
    EXPECT_EQ(read_file(TARVIK_PATH_FAILLOG).size(), 32u);
}

TEST_F(FaillogTest, FileThatCannotBeOpenedForWritingLetsTheUserIn) {
    // A directory exists but never opens for writing, even for root.
    tarvik::test::make_dirs(TARVIK_PATH_FAILLOG);
    faillog_record rec;
    EXPECT_EQ(failcheck(1000, &rec, false), 1);
    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0], "Can't open the faillog file (" TARVIK_PATH_FAILLOG
                           ") to check UID 1000. User access authorized.");
    // failure has no result to return, so the log is where its trouble shows. The size is asserted
    // before each message is indexed.
    failure(1000, "tty1", &rec);
    ASSERT_EQ(g_syslog.size(), 2u);
    EXPECT_EQ(g_syslog[1], "Can't write faillog entry for UID 1000 in " TARVIK_PATH_FAILLOG ".");
}

std::string printed(const faillog_record &rec) {
    // failprint writes to standard output, so it runs in a child whose output is captured.
    return run_in_child([&] {
               failprint(&rec);
               return 0;
           })
        .out;
}

TEST_F(FaillogTest, FailprintChoosesTheFormByCount) {
    // The expected text holds a local time, so the zone is fixed; the children inherit it.
    setenv("TZ", "UTC", 1);
    faillog_record rec = {};
    std::memcpy(rec.fl_line, "pts/3", 5);
    rec.fl_time = 0;
    // A count of zero prints nothing at all, not even the time and terminal.
    EXPECT_EQ(printed(rec), "");
    rec.fl_count = 1;
    EXPECT_EQ(printed(rec),
              "1 failure since last login.\nLast was Thu Jan  1 00:00:00 1970 on pts/3.\n");
    rec.fl_count = 5;
    // A line filling all 12 bytes is printed without reading beyond them.
    std::memcpy(rec.fl_line, "abcdefghijkl", 12);
    EXPECT_EQ(printed(rec),
              "5 failures since last login.\nLast was Thu Jan  1 00:00:00 1970 on abcdefghijkl.\n");
}

TEST_F(FaillogTest, FailprintOfACorruptTimePrintsAFallback) {
    faillog_record rec = {};
    rec.fl_count = 2;
    // The year of such a time does not fit the int in struct tm, so it cannot be converted. The
    // exit code shows that failprint survives that, and the empty name leaves "on ." at the end.
    rec.fl_time = INT64_MAX;
    const auto result = run_in_child([&] {
        failprint(&rec);
        return 0;
    });
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.out, "2 failures since last login.\nLast was an unknown time on .\n");
}

TEST_F(FaillogTest, FailtmpAppendsToAnExistingLogOnly) {
    const std::string log = tarvik::test::sandbox_root() + "/system/etc/ftmp";
    ScopedSettings settings("FTMP_FILE " + log + "\n");
    tarvik_utmp attempt = {};
    attempt.ut_type = LOGIN_PROCESS;
    std::memcpy(attempt.ut_user, "alice", 5);
    failtmp("alice", &attempt);
    EXPECT_FALSE(file_exists(log));

    // The single byte puts the appended records off any multiple of 400, so the final comparison
    // proves that they follow the old content and do not overwrite it.
    write_file(log, "x");
    failtmp("alice", &attempt);
    failtmp("alice", &attempt);
    const std::string one(reinterpret_cast<const char *>(&attempt), 400);
    EXPECT_EQ(read_file(log), "x" + one + one);
    EXPECT_TRUE(g_syslog.empty());
}

// A high UID's record lies past a small file-size limit: the write fails,
// is logged, and the login program lives on.
TEST_F(FaillogTest, WritesPastTheFileSizeLimitAreLoggedNotFatal) {
    const std::string log = tarvik::test::sandbox_root() + "/system/etc/ftmp";
    ScopedSettings settings("FTMP_FILE " + log + "\n");
    const std::string stored = record_bytes(1, 0, "tty1", 100, 0);
    const struct {
        const char *name;
        // A plain function pointer, so the lambdas below capture nothing and each declares its own
        // record.
        void (*call)();
        std::string logged;
    } cases[] = {
        {"failure",
         [] {
             faillog_record rec;
             failure(42, "tty2", &rec);
         },
         "Can't write faillog entry for UID 42 in " TARVIK_PATH_FAILLOG "."},
        {"failcheck",
         [] {
             faillog_record rec;
             failcheck(42, &rec, false);
         },
         "Can't reset faillog entry for UID 42 in " TARVIK_PATH_FAILLOG "."},
        {"failtmp",
         [] {
             const tarvik_utmp attempt = {};
             failtmp("alice", &attempt);
         },
         "Can't append failure of user alice to " + log + "."},
    };
    for (const auto &c : cases) {
        // The parent prepares both files without the limit. Record 42 starts at 42 * 32 = 1344 and
        // the log ends at 2048, so each write in the child begins past 1024. The stored count of 1
        // gives failcheck something to reset.
        write_faillog(42, stored);  // 1376 bytes
        write_file(log, std::string(2048, 'x'));
        const auto run = tarvik::test::run_logged_under_file_size_limit(1024, c.call);
        // The whole status is compared, not just the exit code: zero means that no signal killed
        // the child and that SIGXFSZ was back at its default disposition after the call.
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.syslog, std::to_string(LOG_WARNING) + " " + c.logged + "\n") << c.name;
        EXPECT_EQ(record_on_file(42), stored) << c.name;
        EXPECT_EQ(read_file(log), std::string(2048, 'x')) << c.name;
    }
}

}  // namespace
