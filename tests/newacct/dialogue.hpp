#pragma once
// Shared by the newacct suites: a sandbox with stand-ins for the three
// programs newacct runs, and the answers of one dialogue.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"

namespace newacct_test {

// Every answer of one round, in the order the dialogue asks. A value with
// embedded newlines stands for several answers to the same question.
struct Answers {
    std::string login = "alice";
    // Empty answers take the defaults. Every member has an initializer so
    // that designated initializers may leave any of them out.
    std::string full_name = "";
    std::string group = "1000";
    std::string home = "", shell = "";
    std::string min_days = "", max_days = "", warn_days = "", inactive_days = "";
    std::string confirm = "y";

    std::string text() const {
        std::string result;
        for (const std::string *answer : {&login, &full_name, &group, &home, &shell, &min_days,
                                          &max_days, &warn_days, &inactive_days, &confirm})
            result += *answer + "\n";
        return result;
    }
};

inline const std::vector<std::string> &program_paths() {
    static const std::vector<std::string> paths = {TARVIK_PATH_USERADD, TARVIK_PATH_CHAGE,
                                                   TARVIK_PATH_PASSWD_PROGRAM};
    return paths;
}

class NewacctTest : public ::testing::Test {
  protected:
    void SetUp() override {
        using namespace tarvik::test;
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // bob is known only from the file; system and u0_a5 only from
        // Android's fixed and application IDs.
        write_file(TARVIK_PATH_PASSWD, "bob:x:5000:5000::/home/bob:/bin/sh\n");
        write_file(TARVIK_PATH_GROUP, "staff:x:1500:\nbig:x:3000000000:\ntop:x:4294967294:\n");
        for (const auto &path : program_paths()) install_standin(path, 0);
    }

    static std::vector<std::string> argv_of(const std::string &path) {
        auto calls = tarvik::test::standin_calls(path);
        EXPECT_EQ(calls.size(), 1u) << path;
        return calls.empty() ? std::vector<std::string>{} : calls.front().argv;
    }

    static size_t calls_of(const std::string &path) {
        return tarvik::test::standin_calls(path).size();
    }
};

}  // namespace newacct_test
