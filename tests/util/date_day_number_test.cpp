/*
 * Checks the day counts strtoday reads from text and the instant gettime returns with and without
 * SOURCE_DATE_EPOCH. Both results depend on the process environment, so ZoneScope and EpochScope
 * change one variable for a block and put it back at the end. They must be built before the call
 * under test.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"
#include "tests/util/date_support.hpp"

namespace {

using tarvik::test::LogCapture;
using tarvik::test::ZoneScope;

// A leading zero means octal, so "010" is 8 and "08" is refused. The result -2 stands for text
// that cannot be read; blanks may come before the number but not after its minus sign.
TEST(StrtodayTest, PlainDayNumbersAsGetlongReadsThem) {
    const struct {
        const char *text;
        long day;
    } cases[] = {
        {"0", 0},
        {"19000", 19000},
        {"-1", -1},
        {"010", 8},
        {"0x10", -2},
        {"08", -2},
        {"- 5", -2},
        {" 5", 5},
        {"-", -2},
        {"  ", -2},
        {"99999999999999999999", -2},
        {"-  12", -2},
    };
    for (const auto &c : cases) EXPECT_EQ(strtoday(c.text), c.day) << '"' << c.text << '"';
    // Empty and null text give -1, which a caller cannot tell from the text "-1".
    EXPECT_EQ(strtoday(""), -1);
    EXPECT_EQ(strtoday(nullptr), -1);
}

// Local midnight is rarely a whole number of UTC days: 2024-01-01 starts at about 19723.21 in New
// York and 19722.63 in Tokyo. Rounding gives 19723 for both, where dropping the fraction would
// give 19722 in Tokyo.
TEST(StrtodayTest, DatesRoundToTheNearestDayInAnyNearbyZone) {
    for (const char *zone : {"UTC0", "America/New_York", "Asia/Tokyo", "Pacific/Honolulu"}) {
        ZoneScope scope(zone);
        EXPECT_EQ(strtoday("2024-01-01"), 19723) << zone;
        EXPECT_EQ(strtoday("1970-01-01"), 0) << zone;
        EXPECT_EQ(strtoday("1/2/1970"), 1) << zone;
        // Before 1970 the nearest day is still found, not the one after.
        EXPECT_EQ(strtoday("1960-01-01"), -3653) << zone;
        EXPECT_EQ(strtoday("1969-12-20 utc"), -12) << zone;
        EXPECT_EQ(strtoday("garbage"), -2) << zone;
        EXPECT_EQ(strtoday("2024-02-30"), -2) << zone;
    }
}

// Sets SOURCE_DATE_EPOCH (or removes it) for the lifetime of the object.
class EpochScope {
  public:
    explicit EpochScope(const char *value) {
        // Copied at once, because the setenv call below may invalidate the pointer from getenv.
        if (const char *old = std::getenv("SOURCE_DATE_EPOCH")) old_ = old;
        if (value != nullptr)
            setenv("SOURCE_DATE_EPOCH", value, 1);
        else
            unsetenv("SOURCE_DATE_EPOCH");
    }
    ~EpochScope() {
        if (old_)
            setenv("SOURCE_DATE_EPOCH", old_->c_str(), 1);
        else
            unsetenv("SOURCE_DATE_EPOCH");
    }
    EpochScope(const EpochScope &) = delete;
    EpochScope &operator=(const EpochScope &) = delete;

  private:
    // No value means the variable was unset, which is not the same as set to empty text; the
    // destructor chooses between unsetenv and setenv by it.
    std::optional<std::string> old_;
};

TEST(GettimeTest, ValidSourceDateEpochIsTheClock) {
    for (const char *value : {"0", "1700000000"}) {
        EpochScope epoch(value);
        LogCapture log;
        EXPECT_EQ(gettime(), std::strtoll(value, nullptr, 10));
        EXPECT_EQ(log.text(), "");
    }
    EpochScope unset(nullptr);
    const time_t before = time(nullptr);
    const time_t now = gettime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
}

TEST(GettimeTest, InvalidSourceDateEpochIsReportedAndTheRealClockUsed) {
    const std::string prefix = "Environment variable $SOURCE_DATE_EPOCH: ";
    // strtoull accepts a minus sign and wraps, so "-1" becomes a huge number and fails the same
    // limit as "99999999999".
    const struct {
        const char *value;
        std::string message;  // up to the variable part
    } cases[] = {
        {"99999999999999999999999", prefix + "strtoull: Numerical result out of range\n"},
        {"", prefix + "No digits were found: \n"},
        {"abc", prefix + "No digits were found: abc\n"},
        {"12abc", prefix + "Trailing garbage: abc\n"},
        {"12 ", prefix + "Trailing garbage:  \n"},
        {"99999999999", prefix + "value must be smaller than or equal to the current time ("},
        {"-1", prefix + "value must be smaller than or equal to the current time ("},
    };
    for (const auto &c : cases) {
        EpochScope epoch(c.value);
        LogCapture log;
        const time_t before = time(nullptr);
        const time_t now = gettime();
        EXPECT_GE(now, before) << '"' << c.value << '"';
        EXPECT_LE(now, time(nullptr)) << '"' << c.value << '"';
        EXPECT_EQ(log.text().substr(0, c.message.size()), c.message) << '"' << c.value << '"';
    }
    EpochScope future("99999999999");
    LogCapture log;
    const time_t now = gettime();
    // The time quoted in the message must be the one gettime returned.
    EXPECT_EQ(log.text(), prefix + "value must be smaller than or equal to the current time (" +
                              std::to_string(now) + ") but was found to be: 99999999999\n");
}

}  // namespace
