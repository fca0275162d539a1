/*
 * Checks the rules by which text is accepted as a user or group name, a UID or a range of IDs. The
 * name checks depend on the global allow_bad_names, so a test that relaxes it must reset it before
 * the next one runs. The two parsers return 1 or 0 and deliver numbers through pointers, so the
 * tests also look at what a refusal leaves in those outputs.
 */
#include <string>

#include <gtest/gtest.h>

#include "tarvik/identity.h"

namespace {

// Resets the global flag when the test leaves its scope, even through a failed assertion. It sets
// 0 rather than the earlier value, so two of these must not be nested.
struct BadNames {
    explicit BadNames(bool on) { allow_bad_names = on; }
    ~BadNames() { allow_bad_names = 0; }
};

// A name starts with a lower-case letter or underscore, and a dollar sign may only end it. Users
// may have 32 characters, groups 16: 17 g's are a user name but no group name.
TEST(NamesTest, UserAndGroupNameRules) {
    struct Case {
        std::string name;
        bool user, group;
    } cases[] = {
        {"_abc$", true, true},
        {"a$b", false, false},
        {"1abc", false, false},
        {"Alice", false, false},
        {"", false, false},
        {"a-b_9", true, true},
        {"-ab", false, false},
        {"caf\xc3\xa9", false, false},
        {std::string(32, 'a'), true, false},
        {std::string(33, 'a'), false, false},
        {std::string(16, 'g'), true, true},
        {std::string(17, 'g'), true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_valid_user_name(c.name.c_str()), c.user) << '"' << c.name << '"';
        EXPECT_EQ(is_valid_group_name(c.name.c_str()), c.group) << '"' << c.name << '"';
    }
}

TEST(NamesTest, BadNamesRelaxTheCharactersButNeverTheLengthOrTheLineSyntax) {
    BadNames allowed(true);
    EXPECT_TRUE(is_valid_user_name("Alice"));
    EXPECT_TRUE(is_valid_user_name(""));
    EXPECT_TRUE(is_valid_group_name("9 Lives"));
    // 40 characters exceed the users' limit of 32, which the flag leaves in force.
    EXPECT_FALSE(is_valid_user_name(std::string(40, 'a').c_str()));
    // These would split or end a line of the passwd and group files.
    for (const char *name : {"a:b", "a\nroot::0:0::/:/bin/sh", "a\rb", "a\tb", "a\x7f"}) {
        EXPECT_FALSE(is_valid_user_name(name)) << name;
        EXPECT_FALSE(is_valid_group_name(name)) << name;
    }
}

TEST(GetUidTest, AcceptsOnlyWholeDecimalUids) {
    uid_t uid = 7;
    for (const char *text : {"-1", "4294967296", "12a", "", "99999999999999999999"}) {
        EXPECT_EQ(get_uid(text, &uid), 0) << text;
        EXPECT_EQ(uid, 7u) << "nothing stored for " << text;
    }
    // The largest 32-bit value parses although it equals (uid_t)-1, so success alone does not make
    // it a usable ID.
    ASSERT_EQ(get_uid("4294967295", &uid), 1);
    EXPECT_EQ(uid, 4294967295u);
    ASSERT_EQ(get_uid("0", &uid), 1);
    EXPECT_EQ(uid, 0u);
}

TEST(GetRangeTest, FormsAndRefusals) {
    struct Case {
        const char *text;
        int valid;
        bool has_min;
        unsigned long min;
        bool has_max;
        unsigned long max;
    } cases[] = {
        {"100", 1, true, 100, true, 100},
        {"-100", 1, false, 0, true, 100},
        {"100-", 1, true, 100, false, 0},
        {"100-200", 1, true, 100, true, 200},
        {"200-100", 1, true, 200, true, 100},
        {"", 1, true, 0, true, 0},
        {"100-x", 0, false, 0, false, 0},
        {"100-5x", 0, true, 100, false, 0},  // the lower bound is already stored
        {"100-99999999999999999999999", 0, true, 100, false, 0},
        {"-x", 0, false, 0, false, 0},
        {"1x", 0, false, 0, false, 0},
        {"99999999999999999999999", 0, false, 0, false, 0},
        {"-99999999999999999999999", 0, false, 0, false, 0},
        // strtoul would skip the blank and negate: 2^64 - 5.
        {" -5", 0, false, 0, false, 0},
        {"+5", 0, false, 0, false, 0},
        {"5- 6", 0, false, 0, false, 0},
        {"5--6", 0, false, 0, false, 0},
        {"--5", 0, false, 0, false, 0},
    };
    for (const Case &c : cases) {
        // Fresh outputs for each case: a bound that is not stored must still read 0 and false. The
        // order of the bounds is not checked, so 200-100 passes as it stands and a caller must
        // compare them.
        unsigned long min = 0, max = 0;
        bool has_min = false, has_max = false;
        EXPECT_EQ(getrange(c.text, &min, &has_min, &max, &has_max), c.valid) << c.text;
        EXPECT_EQ(has_min, c.has_min) << c.text;
        EXPECT_EQ(min, c.min) << c.text;
        EXPECT_EQ(has_max, c.has_max) << c.text;
        EXPECT_EQ(max, c.max) << c.text;
    }
    unsigned long min, max;
    bool has_min, has_max;
    EXPECT_EQ(getrange(nullptr, &min, &has_min, &max, &has_max), 0);
}

}  // namespace
