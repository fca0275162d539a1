// The shadow line parser and getlong: field counts, empty fields, number
// forms, ranges and the line-length limit.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/shadow.h"
#include "tests/shadowdb/shadow_text.hpp"

namespace {

struct ParseCase {
    std::string line;
    std::string expected;  // shadow_text of the result
};

const std::vector<ParseCase> kParseCases = {
    // Nine fields; empty numbers are unset and the empty flag has all bits set.
    {"alice:$6$h:19000::::::", "alice|$6$h|19000|-1|-1|-1|-1|-1|-1"},
    {"alice:pw:1:2:3:4:5:6:7", "alice|pw|1|2|3|4|5|6|7"},
    {"::::::::", "||-1|-1|-1|-1|-1|-1|-1"},
    // The older five-field form; four fields and a colon are not it.
    {"alice:pw:19000:0:99999", "alice|pw|19000|0|99999|-1|-1|-1|-1"},
    {"alice:pw:19000:0:99999:", "alice|pw|19000|0|99999|-1|-1|-1|-1"},
    {"alice:pw:19000:0:", "null"},
    // Eight fields, with or without a trailing colon, leave the flag empty.
    {"alice:pw:1:2:3:4:5:6", "alice|pw|1|2|3|4|5|6|-1"},
    {"alice:pw:1:2:3:4:5:6:", "alice|pw|1|2|3|4|5|6|-1"},
    // One trailing colon after the ninth field is ignored; a tenth field is not.
    {"alice:pw:1:2:3:4:5:6:7:", "alice|pw|1|2|3|4|5|6|7"},
    {"alice:pw:1:2:3:4:5:6:7:8", "null"},
    {"alice:pw:1:2:3:4:5:6:7::", "null"},
    // Other field counts.
    {"", "null"},
    {"alice", "null"},
    {"alice:pw", "null"},
    {"alice:pw:1:2:3:4", "null"},
    {"alice:pw:1:2:3:4:5", "null"},
    // Negative numbers are refused except in the flag, kept as two's complement.
    {"alice:pw:-1::::::", "null"},
    {"alice:pw::-1:::::", "null"},
    {"alice:pw:::-1::::", "null"},
    {"alice:pw::::-1:::", "null"},
    {"alice:pw:::::-1::", "null"},
    {"alice:pw::::::-1:", "null"},
    {"alice:pw:1:2:-3", "null"},
    {"alice:pw:::::::-5", "alice|pw|-1|-1|-1|-1|-1|-1|-5"},
    {"alice:pw:-0::::::", "alice|pw|0|-1|-1|-1|-1|-1|-1"},
    // Number forms: octal after 0, hexadecimal after 0x.
    {"alice:pw:010::::::", "alice|pw|8|-1|-1|-1|-1|-1|-1"},
    {"alice:pw:0x10::::::", "alice|pw|16|-1|-1|-1|-1|-1|-1"},
    {"alice:pw::0X1f:::::", "alice|pw|-1|31|-1|-1|-1|-1|-1"},
    {"alice:pw:08::::::", "null"},
    {"alice:pw:19a::::::", "null"},
    {"alice:pw:0x::::::", "null"},
    {"alice:pw:12 ::::::", "null"},
    {"alice:pw:::::::zz", "null"},
    // The range of a signed 64-bit number.
    {"alice:pw:9223372036854775807::::::", "alice|pw|9223372036854775807|-1|-1|-1|-1|-1|-1"},
    {"alice:pw:9223372036854775808::::::", "null"},
    {"alice:pw:::::::-9223372036854775809", "null"},
    // The text is cut at its last newline.
    {"alice:pw:1::::::\n", "alice|pw|1|-1|-1|-1|-1|-1|-1"},
    {"alice:pw:1::::::\nrest", "alice|pw|1|-1|-1|-1|-1|-1|-1"},
};

TEST(ShadowParse, LineRules) {
    for (const auto &c : kParseCases) {
        EXPECT_EQ(shadow_text(sgetspent(c.line.c_str())), c.expected) << "line: " << c.line;
    }
}

// Lines are refused from 1024 characters on, whatever they hold.
TEST(ShadowParse, LineLengthLimit) {
    const std::string prefix = "alice:";
    const std::string suffix = ":19000::::::";
    const std::string at_limit =
        prefix + std::string(1023 - prefix.size() - suffix.size(), 'x') + suffix;
    ASSERT_EQ(at_limit.size(), 1023u);
    const spwd *record = sgetspent(at_limit.c_str());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->sp_lstchg, 19000);
    EXPECT_EQ(sgetspent((at_limit + "1").c_str()), nullptr);
    EXPECT_EQ(sgetspent(std::string(5000, 'x').c_str()), nullptr);
}

TEST(ShadowParse, RecordStaysValidUntilTheNextCallOfTheSameParser) {
    const spwd *first = sgetspent("alice:pw:1::::::");
    ASSERT_NE(first, nullptr);
    // A line refused for its length touches nothing.
    EXPECT_EQ(sgetspent(std::string(2000, 'y').c_str()), nullptr);
    EXPECT_EQ(shadow_text(first), "alice|pw|1|-1|-1|-1|-1|-1|-1");
}

TEST(GetLong, ConvertsWholeTextsOnly) {
    struct Case {
        const char *text;
        bool ok;
        long value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-5", true, -5},
        {"+7", true, 7},
        {"010", true, 8},
        {"0x1F", true, 31},
        {" 12", true, 12},
        {"", false, 0},
        {"12 ", false, 0},
        {"1.5", false, 0},
        {"abc", false, 0},
        {"0x", false, 0},
        {"09", false, 0},
        {"9223372036854775807", true, LONG_MAX},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
    };
    for (const auto &c : cases) {
        long result = 123;
        EXPECT_EQ(getlong(c.text, &result), c.ok ? 1 : 0) << c.text;
        EXPECT_EQ(result, c.ok ? c.value : 123) << c.text;
    }
}

}  // namespace
