/*
 * Feeds date phrases to get_date and compares the result with an instant worked out by utc or
 * local, or with -1 where the phrase must be refused. A fixed "now" makes relative phrases
 * repeatable, and a ZoneScope set up first decides how times without a zone are read. Some tests
 * also look at the parser's globals gd_char, gd_lval and gd_nerrs, which keep their values after
 * get_date returns, so they must be read before the next parse.
 */
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/util/date_support.hpp"

namespace {

using tarvik::test::local;
using tarvik::test::utc;
using tarvik::test::ZoneScope;

constexpr time_t kMinute = 60;
constexpr time_t kHour = 3600;
constexpr time_t kDay = 86400;

struct Case {
    const char *text;
    time_t expected;
};

// Walks the half-open range from begin to end, using the same now for each case; the quoted text
// in a failure tells which case it was.
void expect_all(const Case *begin, const Case *end, time_t now) {
    for (const Case *c = begin; c != end; ++c) {
        EXPECT_EQ(get_date(c->text, &now), c->expected) << '"' << c->text << '"';
    }
}

// Wednesday 2024-06-12 14:15:16 UTC.
const time_t kNow = utc(2024, 6, 12, 14, 15, 16);

TEST(GetDateTest, AbsoluteFormsGiveTheSameLocalMidnight) {
    const char *forms[] = {
        "1992-06-17",
        "6/17/1992",
        "1992/06/17",
        "17-jun-1992",
        "17 june 1992",
        "june 17, 1992",
        "19920617",
        "6/17/92",
        "JUNE 17, 1992",
        "17 Jun. 1992",
        "(comment (nested)) 1992-06-17",
        "1992-06-17 (unterminated",
        "monday, june 17, 1992",
    };
    for (const char *zone : {"UTC0", "America/New_York"}) {
        ZoneScope scope(zone);
        // Has to follow the ZoneScope, since local reads TZ: this midnight is 00:00 UTC under UTC0
        // but 04:00 UTC in New York.
        const time_t midnight = local(1992, 6, 17);
        for (const char *text : forms) {
            EXPECT_EQ(get_date(text, &kNow), midnight) << zone << " \"" << text << '"';
        }
    }
}

// Missing parts come from now, except the time of day, which becomes midnight: "jan 5" is
// 2024-01-05 00:00. A zone offset is subtracted to reach UTC, so "10:30 -0059" is 11:29, and "dst"
// moves the zone one more hour, taking "10:30 cet dst" to 08:30.
TEST(GetDateTest, DatesTimesAndZonesWithAFixedNow) {
    ZoneScope scope("UTC0");
    const Case cases[] = {
        {"", utc(2024, 6, 12)},
        {"6/17/05", utc(2005, 6, 17)},
        {"1530", utc(2024, 6, 12, 15, 30)},
        {"7", utc(2024, 6, 12, 7)},
        {"Jun 17 10:00 1992", utc(1992, 6, 17, 10)},
        {"2024-06-17 10:30", utc(2024, 6, 17, 10, 30)},
        {"12am", utc(2024, 6, 12, 0)},
        {"12pm", utc(2024, 6, 12, 12)},
        {"10pm", utc(2024, 6, 12, 22)},
        {"10:30:45 p.m.", utc(2024, 6, 12, 22, 30, 45)},
        {"JAN. 5", utc(2024, 1, 5)},
        {"jan 5", utc(2024, 1, 5)},
        {"January 5", utc(2024, 1, 5)},
        {"sep 5", utc(2024, 9, 5)},
        {"sept 5", utc(2024, 9, 5)},
        {"10:30 +0200", utc(2024, 6, 12, 8, 30)},
        {"10:30:45 -0500", utc(2024, 6, 12, 15, 30, 45)},
        {"10:30 -0059", utc(2024, 6, 12, 11, 29)},
        {"10:30 cet dst", utc(2024, 6, 12, 8, 30)},
        {"10:30 edt", utc(2024, 6, 12, 14, 30)},
        {"10:30 z", utc(2024, 6, 12, 10, 30)},
        {"10:30 est.", utc(2024, 6, 12, 15, 30)},
        {"e.s.t.", utc(2024, 6, 12, 5)},
        {"2024-02-29", utc(2024, 2, 29)},
        {"2000-02-29 23:59:59", utc(2000, 2, 29, 23, 59, 59)},
    };
    expect_all(std::begin(cases), std::end(cases), kNow);
}

// Purely relative phrases keep the time of day, while weekdays and dates start at midnight. "next"
// counts as 2, so "next week" is 14 days on, and "next thursday" is a week after the coming one,
// the 20th. "ago" negates the items before it, years and months alike. In "10:30 -2 days" the -2
// is an offset of two minutes, giving 10:32, and the bare "days" adds one day.
TEST(GetDateTest, RelativePhrasesAndWeekdays) {
    ZoneScope scope("UTC0");
    const Case cases[] = {
        {"now", kNow},
        {"today", kNow},
        {"this", kNow},
        {"tomorrow", kNow + kDay},
        {"yesterday", kNow - kDay},
        {"week", kNow + 7 * kDay},
        {"fortnight", kNow + 14 * kDay},
        {"2 weeks ago", kNow - 14 * kDay},
        {"next week", kNow + 14 * kDay},
        {"last year", utc(2023, 6, 12, 14, 15, 16)},
        {"1 year 2 months ago", utc(2023, 4, 12, 14, 15, 16)},
        {"5 mins 3 secs", kNow + 5 * kMinute + 3},
        {"+3 hours", kNow + 3 * kHour},
        {"wednesday", utc(2024, 6, 12)},
        {"thursday", utc(2024, 6, 13)},
        {"first thursday", utc(2024, 6, 13)},
        {"thur", utc(2024, 6, 13)},
        {"tue.", utc(2024, 6, 18)},
        {"next thursday", utc(2024, 6, 20)},
        {"last thursday", utc(2024, 6, 6)},
        {"2024-06-17 tomorrow", utc(2024, 6, 18)},
        // The -2 after a time is its zone offset; "days" stands alone.
        {"10:30 -2 days", utc(2024, 6, 13, 10, 32)},
        {"a -1 day", kNow - kDay + kHour},
        // A lone "-" is dropped.
        {"a - 1 day", kNow + kDay + kHour},
    };
    expect_all(std::begin(cases), std::end(cases), kNow);
}

// Only absolute fields are checked against the calendar. The month added at the end turns 31
// January into 31 February, which rolls over to 2 March in a leap year.
TEST(GetDateTest, RefusesWhatTheGrammarOrTheClockCannotTake) {
    ZoneScope scope("UTC0");
    const char *refused[] = {
        "13pm", "0am", "25:00", "10:30 cest", "10:30 +0200 est", "3:00 5:00", "1 2", "1530 -1 day",
        "17 june 10:30", "june", "1992-06-17.", "10:30 j", "monday tuesday",
        "1992-06-17 1993-01-01", "garbage",
        // Fields off the calendar or the clock are refused rather than
        // rolled into another day or zone.
        "2024-02-30", "2023-02-29", "13/45/2024", "0/10/2024", "10:75", "10:30:60", "2400",
        "10:30 +0199", "10:30:45 -0060",
        "june 17 1992",  // 1992 is the time 19:92
    };
    for (const char *text : refused) EXPECT_EQ(get_date(text, &kNow), -1) << '"' << text << '"';
    // Far longer than any keyword: read whole, found nowhere.
    EXPECT_EQ(get_date(("2024-01-02 " + std::string(200, 'x')).c_str(), &kNow), -1);
    // Relative items may still roll over.
    EXPECT_EQ(get_date("2024-01-31 1 month", &kNow), utc(2024, 3, 2));
}

// These inputs exceed an int, or fit one and overflow later, when units are multiplied, repeated
// items are summed or "ago" negates the smallest int.
TEST(GetDateTest, HostileNumbersAreRefusedWithoutOverflow) {
    ZoneScope scope("UTC0");
    const char *hostile[] = {
        "4000000000 days",
        "1234567890123456789012345678901234567890",
        "2147483647 fortnights",
        "2147483647 years",
        "2147483647 minutes 2147483647 minutes",
        "-2147483648 years ago",
        "1 -2147483648 -1",
        "17 jun -2147483648",
        "2147483647 thursday",
        "-2147483648 thursday",
        "2147483647 days 2147483647 days",
        "99999999999999999999 seconds",
    };
    for (const char *text : hostile) EXPECT_EQ(get_date(text, &kNow), -1) << '"' << text << '"';
    // Large offsets are fine where the sums still fit.
    EXPECT_EQ(get_date("2147483600 seconds", &kNow), kNow + 2147483600);
    // The result lies before 1970 and is negative, yet it is a valid instant and differs from the
    // -1 that marks a refusal.
    EXPECT_EQ(get_date("-2147483648 seconds", &kNow), kNow - 2147483648);
}

TEST(GetDateTest, HighBytesAreTokensNoRuleAccepts) {
    ZoneScope scope("UTC0");
    // The escape ends before the j, which is no hex digit. The byte must reach gd_char as 233;
    // sign extension would make it -23.
    EXPECT_EQ(get_date("1530\xe9junk", &kNow), -1);
    EXPECT_EQ(gd_char, 0xe9);
    EXPECT_EQ(get_date("\xff", &kNow), -1);
}

TEST(GetDateTest, SyntaxErrorsAreCountedAndTheLookAheadKept) {
    ZoneScope scope("UTC0");
    // The error counter is not reset between parses, so the test compares against its value at the
    // start.
    const int before = gd_nerrs;
    EXPECT_EQ(get_date("10:30 cest", &kNow), -1);
    EXPECT_EQ(gd_nerrs, before + 1);
    EXPECT_EQ(gd_char, 264) << "the unknown word";
    EXPECT_EQ(gd_lval, 0);

    // Refusals after a complete parse are no syntax errors.
    EXPECT_EQ(get_date("13pm", &kNow), -1);
    EXPECT_EQ(get_date("3:00 5:00", &kNow), -1);
    EXPECT_NE(get_date("1992-06-17", &kNow), -1);
    EXPECT_EQ(gd_nerrs, before + 1);

    // The parser reads on from where get_date stopped: here, nothing.
    EXPECT_EQ(gd_parse(), 0);
}

// Days are added on the local calendar and not as 86400 seconds. Noon on Saturday is 16:00 UTC and
// noon on Sunday 17:00 UTC, because the clocks went back in between. A named zone overrides the
// local one: "10:30 est" is 15:30 UTC although summer time still applies that day.
TEST(GetDateTest, NewYorkSummerTimeAndItsTransitions) {
    ZoneScope scope("America/New_York");
    // Saturday 2024-11-02 12:00 EDT; summer time ends at 02:00 on Sunday.
    const time_t saturday = utc(2024, 11, 2, 16);
    const Case fall[] = {
        {"sunday", utc(2024, 11, 3, 4)},
        {"monday", utc(2024, 11, 4, 5)},
        {"next saturday", utc(2024, 11, 9, 5)},
        {"tomorrow", utc(2024, 11, 3, 17)},  // noon the next day: 25 hours later
        {"2024-11-03 12:00", utc(2024, 11, 3, 17)},
        {"2024-11-03", utc(2024, 11, 3, 4)},
        {"10:30 +0200", utc(2024, 11, 2, 8, 30)},
        {"10:30 est", utc(2024, 11, 2, 15, 30)},
        {"10:30", utc(2024, 11, 2, 14, 30)},
    };
    expect_all(std::begin(fall), std::end(fall), saturday);

    // Saturday 2024-03-09 12:00 EST; summer time starts at 02:00 on Sunday.
    const time_t spring_saturday = utc(2024, 3, 9, 17);
    // Here "1 day" spans only 23 hours, from 17:00 UTC to 16:00 UTC, and still lands on local
    // noon.
    const Case spring[] = {
        {"sunday", utc(2024, 3, 10, 5)},
        {"monday", utc(2024, 3, 11, 4)},
        {"2024-03-10 12:00", utc(2024, 3, 10, 16)},
        {"1 day", utc(2024, 3, 10, 16)},
    };
    expect_all(std::begin(spring), std::end(spring), spring_saturday);
}

TEST(GetDateTest, WithoutNowTheClockIsUsed) {
    ZoneScope scope("UTC0");
    const time_t before = time(nullptr);
    const time_t parsed = get_date("now", nullptr);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, time(nullptr));
    // The remainder is zero only because the zone is UTC0; local midnight elsewhere need not be a
    // multiple of kDay.
    EXPECT_EQ(get_date("", nullptr) % kDay, 0) << "midnight, UTC";
}

}  // namespace
