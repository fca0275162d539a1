// The session environment table, the words typed at the login prompt, and
// the filter over the inherited environment.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/session.h"

namespace {

using Strings = std::vector<std::string>;

// Each test starts a fresh table and frees it afterwards, so that the leak
// checker sees every replaced entry go.
class EnvironmentTableTest : public testing::Test {
  protected:
    // The tests point environ at the table or at arrays of their own, so the original is saved
    // before anything else.
    void SetUp() override {
        saved_environ_ = environ;
        initenv();
    }
    void TearDown() override {
        // environ goes back first: a test may have left it pointing at newenvp, which is freed
        // just below.
        environ = saved_environ_;
        // Entries are separate heap blocks and are freed through newenvc, so the count has to be
        // right until the array itself is gone.
        for (size_t i = 0; i < newenvc; ++i) std::free(newenvp[i]);
        std::free(newenvp);
        newenvp = nullptr;
        newenvc = 0;
    }

    static Strings table() {
        // Reading newenvp[newenvc] relies on the array having one slot more than it has variables.
        EXPECT_EQ(newenvp[newenvc], nullptr) << "the table is not terminated";
        return Strings(newenvp, newenvp + newenvc);
    }

    // The words are taken by value because set_env gets writable char pointers; these point into
    // the copies, which live until the call is over. argv has no null at its end, so argc alone
    // bounds it.
    static Strings set_env_output(Strings words) {
        std::vector<char *> argv;
        for (auto &word : words) argv.push_back(word.data());
        testing::internal::CaptureStdout();
        set_env(static_cast<int>(argv.size()), argv.data());
        return split_lines(testing::internal::GetCapturedStdout());
    }

  private:
    // "a\nb\n" gives two lines and leaves start at 4, the text's size. An unfinished last line
    // would leave start short of the size and fail the check.
    static Strings split_lines(const std::string &text) {
        Strings lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(start, text.size()) << "output ends without a newline";
        return lines;
    }

    char **saved_environ_ = nullptr;
};

TEST_F(EnvironmentTableTest, ReplacesByWholeNameInTheSlotOfTheFirst) {
    // Neither a longer name already there (TZDIR for TZ) nor a shorter one
    // is the same variable.
    addenv("AB", "1");
    // A takes the second slot, and the later A=4 lands there again, between AB and ABC. "B=x" with
    // a null value is stored as it stands and then counts as B.
    addenv("A", "2");
    addenv("ABC", "3");
    addenv("A", "4");
    addenv("B=x", nullptr);
    addenv("B", "y");
    addenv("E", "");
    EXPECT_EQ(table(), (Strings{"AB=1", "A=4", "ABC=3", "B=y", "E="}));
}

TEST_F(EnvironmentTableTest, NameHoldingEqualsSplitsAtTheFirstOne) {
    // The stored text is "C=d=e", whose name is just C, so setting C afterwards replaces it
    // instead of adding a second entry.
    addenv("C=d", "e");
    EXPECT_EQ(table(), Strings{"C=d=e"});
    addenv("C", "f");
    EXPECT_EQ(table(), Strings{"C=f"});
}

TEST_F(EnvironmentTableTest, BareWordWithoutValueIsIgnored) {
    addenv("A", "1");
    addenv("WORD", nullptr);
    // A null value does not remove or empty a variable that exists: A keeps 1.
    addenv("A", nullptr);
    EXPECT_EQ(table(), Strings{"A=1"});
}

// Installed as environ, the table moves as it grows; a stale environ would
// be read after free here (the sanitizer build moves it on every resize).
TEST_F(EnvironmentTableTest, EnvironFollowsTheTableAcrossGrowth) {
    environ = newenvp;
    // Fifty variables take the table through several resizes, since it grows in steps of 16 slots.
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        addenv(("V" + n).c_str(), n.c_str());
        // A fatal check, because getenv on the next line would otherwise walk an array that may
        // have been freed.
        ASSERT_EQ(environ, newenvp) << "after " << i + 1 << " variables";
        ASSERT_STREQ(getenv(("V" + n).c_str()), n.c_str());
    }
    EXPECT_STREQ(getenv("V0"), "0");
    addenv("V15", "again");
    EXPECT_STREQ(getenv("V15"), "again");
    EXPECT_EQ(newenvc, 50u);
    EXPECT_EQ(table().back(), "V49=49");
}

TEST_F(EnvironmentTableTest, EnvironElsewhereIsLeftAlone) {
    char other_entry[] = "OTHER=1";
    char *other[] = {other_entry, nullptr};
    environ = other;
    // Forty variables force the table to grow while environ points at another array, which must
    // not be redirected to it.
    for (int i = 0; i < 40; ++i) addenv(("V" + std::to_string(i)).c_str(), "x");
    EXPECT_EQ(environ, other);
    EXPECT_EQ(newenvc, 40u);
}

TEST_F(EnvironmentTableTest, TypedWordsBecomeVariablesOrNumberedValues) {
    // Only bare words use up a number: x is 1 and y is 2, although a variable stands between them.
    // The refused PATH is reported and not stored.
    EXPECT_EQ(set_env_output({"x", "TERM=ansi", "y", "PATH=/tmp"}),
              Strings{"You may not change $PATH"});
    EXPECT_EQ(table(), (Strings{"L1=x", "TERM=ansi", "L2=y"}));
    // Every call numbers from 1 again.
    EXPECT_EQ(set_env_output({"z"}), Strings{});
    // The new L1 replaces the old one in its slot, while L2 from the first call stays.
    EXPECT_EQ(table(), (Strings{"L1=z", "TERM=ansi", "L2=y"}));
}

TEST_F(EnvironmentTableTest, ForbiddenPrefixesMatchOnlyWhatTheyName) {
    // LDX passes because the match needs the underscore of LD_, and HOMEDIR is not HOME. A slash
    // in LANG is no obstacle here, unlike in sanitize_env. The message names the variable only up
    // to its equals sign.
    EXPECT_EQ(set_env_output({"LD_PRELOAD=/tmp/x.so", "LDX=1", "LANG=de/../x", "ENVIRONMENT=1",
                              "BASH_ENV=/tmp/rc", "IFS=", "_RLD_=1", "SHELL=/bin/x", "HOMEDIR=/h"}),
              (Strings{"You may not change $LD_PRELOAD", "You may not change $BASH_ENV",
                       "You may not change $IFS", "You may not change $_RLD_",
                       "You may not change $SHELL"}));
    EXPECT_EQ(table(), (Strings{"LDX=1", "LANG=de/../x", "ENVIRONMENT=1", "HOMEDIR=/h"}));
}

TEST_F(EnvironmentTableTest, WordsOf1024CharactersAreSkippedSilently) {
    const std::string longest(1023, 'w');
    // "PATH=" with 1019 slashes and "N=" with 1022 letters are both 1024 long. The overlong bare
    // word uses up no number, so "a" is still L1.
    EXPECT_EQ(set_env_output({std::string(1024, 'w'), "PATH=" + std::string(1019, '/'), "a",
                              longest, "N=" + std::string(1022, 'v')}),
              Strings{});
    EXPECT_EQ(table(), (Strings{"L1=a", "L2=" + longest}));
    // At 5 + 1018 = 1023 characters the word is short enough to be examined, and so it is refused
    // aloud.
    EXPECT_EQ(set_env_output({"PATH=" + std::string(1018, '/')}),
              Strings{"You may not change $PATH"});
}

TEST(SanitizeEnvTest, RemovesForbiddenAndLocalesWithSlashesInPlace) {
    Strings entries = {"LD_PRELOAD=/x.so", "PATH=/bin",   "LDX=1",      "LANG=de/x",
                       "LANG=C",           "LC_ALL=../x", "LC_TIME=C",  "ENVIRONMENT=1",
                       "BASH_ENV=/rc",     "LANGUAGE=en", "HOME=/root", "IFS=x"};
    // Pointers are collected only once entries is complete, since growing that vector would move
    // the strings they point into.
    std::vector<char *> env;
    for (auto &entry : entries) env.push_back(entry.data());
    env.push_back(nullptr);
    char **const saved = environ;
    environ = env.data();
    sanitize_env();
    Strings kept;
    for (char **e = environ; *e != nullptr; ++e) kept.emplace_back(*e);
    // The comparison is made before environ is restored, and the expectations run afterwards, so
    // googletest never works with the filtered environment.
    const bool same_array = environ == env.data();
    environ = saved;

    EXPECT_TRUE(same_array);
    EXPECT_EQ(kept, (Strings{"LDX=1", "LANG=C", "LC_TIME=C", "ENVIRONMENT=1", "LANGUAGE=en"}));
}

}  // namespace
