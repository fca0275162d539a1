// Choice of the subordinate UID and GID ranges of a new account.
#include <fcntl.h>
#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/getdef.h"
#include "tarvik/identity.h"
#include "tarvik/paths.h"
#include "tarvik/subid.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

// Global because the sink is a plain function pointer and has no place for a test object. SetUp
// empties it before each test.
std::vector<std::string> g_syslog;
void record_syslog(int priority, const char *text) {
    g_syslog.push_back(std::to_string(priority) + " " + text);
}

struct Outcome {
    int result;
    unsigned long start;
    unsigned long count;
    std::string log;
};

// The twins differ only in names: each test runs on both.
struct Kind {
    const char *prefix;  // of the settings: "SUB_UID_" or "SUB_GID_"
    const char *letter;  // "U" or "G", as the messages spell it
    const char *default_path;
    int (*setdbname)(const char *);
    int (*open)(int);
    int (*close)();
    Outcome (*find)();
};

// GoogleTest finds this overload by argument type when it prints a parameter; without it the
// struct would appear as raw bytes.
void PrintTo(const Kind &kind, std::ostream *out) {
    *out << kind.prefix;
}

// No case expects 4242 as a start or a count, so finding it afterwards proves that nothing was
// stored.
constexpr unsigned long kUntouched = 4242;

// Starts from values that a stored result would overwrite.
template <typename Id, int (*Find)(Id *, unsigned long *)>
Outcome find() {
    // Taking the searched function as a template argument turns each twin into a plain function
    // without parameters, so both fit the same pointer in Kind although their ID pointer types
    // differ.
    Id start = kUntouched;
    unsigned long count = kUntouched;
    LogCapture log;
    int result = Find(&start, &count);
    return {result, start, count, log.text()};
}

const Kind kUids{"SUB_UID_",
                 "U",
                 TARVIK_PATH_SUBUID,
                 sub_uid_setdbname,
                 sub_uid_open,
                 sub_uid_close,
                 find<uid_t, find_new_sub_uids>};
const Kind kGids{"SUB_GID_",
                 "G",
                 TARVIK_PATH_SUBGID,
                 sub_gid_setdbname,
                 sub_gid_open,
                 sub_gid_close,
                 find<gid_t, find_new_sub_gids>};

class SubordinateTest : public ::testing::TestWithParam<Kind> {
  protected:
    TempDir dir;
    int settings_files = 0;
    // Installed while the fixture is constructed, before SetUp, and the previous sink is kept so
    // that TearDown can put it back.
    tarvik::platform::SyslogSink saved = tarvik::platform::set_syslog_sink(record_syslog);

    void SetUp() override { g_syslog.clear(); }
    void TearDown() override {
        tarvik::platform::set_syslog_sink(saved);
        // The database name is process-wide and would otherwise still point into this test's
        // temporary directory.
        GetParam().setdbname(GetParam().default_path);
    }

    // The reader keeps each file it has read, so every configuration gets a
    // file of its own. Keys are given without the kind's prefix.
    void configure(const std::vector<std::pair<std::string, std::string>> &settings) {
        std::string text;
        for (const auto &[key, value] : settings)
            text += GetParam().prefix + key + " " + value + "\n";
        // The counter gives login.defs.0, login.defs.1 and so on. A reused name would bring back
        // the settings read earlier.
        std::string path = dir / ("login.defs." + std::to_string(settings_files++));
        write_file(path, text);
        ASSERT_EQ(setdef_config_file(path.c_str()), 0);
    }

    // Opens the database read-only, as a caller that only asks would, and
    // searches with it open.
    Outcome find_with_records(const std::string &records) {
        std::string path = dir / "subids";
        write_file(path, records);
        GetParam().setdbname(path.c_str());
        EXPECT_EQ(GetParam().open(O_RDONLY), 1);
        Outcome outcome = GetParam().find();
        // A result of 1 also shows that the search left the caller's database open instead of
        // closing it.
        EXPECT_EQ(GetParam().close(), 1);
        return outcome;
    }

    // The numbers appear as configured, not cut to 32 bits: a minimum of 4295067296 is reported as
    // that and not as 100000.
    std::string invalid_message(unsigned long min, unsigned long max, unsigned long count) {
        const std::string p = GetParam().prefix;
        return "tarvik-test: Invalid configuration: " + p + "MIN (" + std::to_string(min) + "), " +
               p + "MAX (" + std::to_string(max) + "), " + p + "COUNT (" + std::to_string(count) +
               ")\n";
    }
};

TEST_P(SubordinateTest, WindowsAcceptedAndRefused) {
    // Both ends belong to the window: 165535 - 100000 + 1 = 65536 is one block. Count equal to max
    // is refused although 1 to 65536 would hold the block. Cut to 32 bits, the last case would
    // become 100000 to 600000000 and pass. These values need a 64-bit unsigned long.
    struct Case {
        const char *what;
        unsigned long min, max, count;
        bool valid;
    } cases[] = {
        {"one block exactly", 100000, 165535, 65536, true},
        {"one ID short of a block", 100000, 165534, 65536, false},
        {"a window too small", 100000, 150000, 65536, false},
        {"count equal to max", 1, 65536, 65536, false},
        {"min above max", 200000, 100000, 10, false},
        {"max at the last 32-bit ID", 100000, 4294967295, 65536, true},
        // 4294967295 is "no ID": a window that reaches it ends below it.
        {"a block ending just below no ID", 4294901759, 4294967295, 65536, true},
        {"a block ending on no ID", 4294901760, 4294967295, 65536, false},
        // Cut to 32 bits these would wrap to 0 and to a smaller window.
        {"max just past the 32-bit IDs", 100000, 4294967296, 65536, false},
        {"both past the 32-bit IDs", 4295067296, 4895067296, 65536, false},
    };
    for (const Case &c : cases) {
        configure({{"MIN", std::to_string(c.min)},
                   {"MAX", std::to_string(c.max)},
                   {"COUNT", std::to_string(c.count)}});
        Outcome got = find_with_records("");
        if (c.valid) {
            EXPECT_EQ(got.result, 0) << c.what;
            EXPECT_EQ(got.start, c.min) << c.what;
            EXPECT_EQ(got.count, c.count) << c.what;
            EXPECT_EQ(got.log, "") << c.what;
        } else {
            // A refused window must leave both results alone, so a caller can't mistake a partly
            // stored range for a valid one.
            EXPECT_EQ(got.result, -1) << c.what;
            EXPECT_EQ(got.start, kUntouched) << c.what;
            EXPECT_EQ(got.count, kUntouched) << c.what;
            EXPECT_EQ(got.log, invalid_message(c.min, c.max, c.count)) << c.what;
        }
    }
    // Invalid settings are reported to the user alone; the system log is kept for a window that
    // has run full.
    EXPECT_TRUE(g_syslog.empty());
}

TEST_P(SubordinateTest, DefaultsGiveTheFirstFreeBlockAboveTheRecordedRanges) {
    configure({});
    Outcome empty = find_with_records("");
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.start, 100000u);
    EXPECT_EQ(empty.count, 65536u);

    // The hole between the records is one ID short; the block goes above.
    Outcome after = find_with_records("alice:100000:65536\nbob:231071:65536\n");
    // alice ends at 165535 and bob starts at 231071, which leaves 65535 IDs between them. bob ends
    // at 231071 + 65536 - 1 = 296606, so the block starts at 296607.
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(after.start, 296607u);
    EXPECT_EQ(after.count, 65536u);
}

TEST_P(SubordinateTest, AFullWindowFailsWithAMessageAndASystemLogWarning) {
    // In the first case the records cover 1000 to 2009 without a gap, overlapping each other and
    // passing the maximum. In the second, alice ends at 4294901759, and the 65536 IDs left would
    // fit one block but for the last.
    struct Case {
        const char *what, *min, *max, *count, *records;
    } cases[] = {
        {"every block overlaps a range", "1000", "1999", "100",
         "alice:1000:500\nbob:1450:500\ncarol:1950:60\n"},
        // The only hole left holds 4294967295, which is "no ID".
        {"the last block would end on no ID", "4294800000", "4294967295", "65536",
         "alice:4294800000:101760\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp clears the log once per test, not per case, so the first case's warning would
        // still be here in the second.
        g_syslog.clear();
        configure({{"MIN", c.min}, {"MAX", c.max}, {"COUNT", c.count}});
        Outcome got = find_with_records(c.records);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.start, kUntouched);
        EXPECT_EQ(got.count, kUntouched);
        EXPECT_EQ(got.log, std::string("tarvik-test: Can't get unique subordinate ") +
                               GetParam().letter + "ID range\n");
        // Comparing the whole vector also proves that the warning was logged exactly once, with
        // the bare priority and no facility added.
        EXPECT_EQ(g_syslog, std::vector<std::string>{std::to_string(LOG_WARNING) +
                                                     " no more available subordinate " +
                                                     GetParam().letter + "IDs on the system"});
    }
}

// The letter gives the suffixes "Uids" and "Gids". The prefix would not do, as GoogleTest advises
// against underscores in test names.
INSTANTIATE_TEST_SUITE_P(Twins, SubordinateTest, ::testing::Values(kUids, kGids),
                         [](const auto &info) { return std::string(info.param.letter) + "ids"; });

TEST(SubordinateDeathTest, NullPointersAreProgrammingErrors) {
    uid_t uid;
    gid_t gid;
    unsigned long count;
    // The variables can stay uninitialized, since the assertion ends the process before a range is
    // stored. The check depends on a library built without NDEBUG.
    EXPECT_DEATH(find_new_sub_uids(nullptr, &count), "Assertion `range_start != NULL' failed.");
    EXPECT_DEATH(find_new_sub_uids(&uid, nullptr), "Assertion `range_count != NULL' failed.");
    EXPECT_DEATH(find_new_sub_gids(&gid, nullptr), "Assertion `range_count != NULL' failed.");
}

}  // namespace
