#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/util.h"

namespace {

// Runs yes_or_no in a child whose standard input holds `input` (closed
// after it) and returns the answer and what the child printed.
struct Answer {
    bool yes;
    std::string printed;
};

Answer ask(const std::string &input, bool read_only = false) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) ADD_FAILURE() << "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        bool yes = yes_or_no(read_only);
        std::fflush(stdout);
        _exit(yes ? 0 : 1);
    }
    close(in[0]);
    close(out[1]);
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "write";
    close(in[1]);
    std::string printed;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, printed};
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
    const char *path = "a/b";
    EXPECT_EQ(Basename(path), path + 2) << "a pointer into the path";
}

}  // namespace
