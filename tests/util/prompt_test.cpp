/*
 * Checks yes_or_no and Basename. The first reads standard input and prints, so ask runs it in a
 * child process with prepared input and brings the answer back as an exit code.
 */
#include <string>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"

namespace {

// Runs yes_or_no in a child whose standard input holds `input` (closed
// after it) and returns the answer and what the child printed.
struct Answer {
    bool yes;
    std::string printed;
};

Answer ask(const std::string &input, bool read_only = false) {
    // A yes becomes exit code 0 and a no becomes 1. Any other exit code also counts as no.
    const auto result =
        tarvik::test::run_in_child([&] { return yes_or_no(read_only) ? 0 : 1; }, input);
    return {result.exit_code() == 0, result.out};
}

TEST(YesOrNoTest, OnlyALineBeginningWithYIsYes) {
    struct Case {
        const char *input;
        bool yes;
    } cases[] = {
        {"yes\n", true}, {"Y\n", true}, {"y", true}, {" y\n", false},
        {"n\n", false},  {"\n", false}, {"", false}, {"Yikes, no\n", true},
    };
    for (const Case &c : cases) EXPECT_EQ(ask(c.input).yes, c.yes) << '"' << c.input << '"';
}

TEST(YesOrNoTest, ReadOnlyAnswersNoForTheUserWithoutReading) {
    Answer answer = ask("yes\n", true);
    EXPECT_FALSE(answer.yes);
    EXPECT_EQ(answer.printed, "No\n");
}

TEST(BasenameTest, TakesTheTextAfterTheLastSlash) {
    EXPECT_STREQ(Basename("/usr/bin/"), "");
    EXPECT_STREQ(Basename("file"), "file");
    EXPECT_STREQ(Basename("/"), "");
    EXPECT_STREQ(Basename("/system/bin/login"), "login");
    // In "a/b" the last slash is at index 1, so the result must be path + 2 itself and not a copy.
    const char *path = "a/b";
    EXPECT_EQ(Basename(path), path + 2) << "a pointer into the path";
}

}  // namespace
