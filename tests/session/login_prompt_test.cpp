// The login prompt on a real terminal: the issue text, the host name from a
// namespace of the child's own, the typed line split into the name and
// environment words, and the ways out (end of input, quit and stop keys).
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"
#include "tests/support/terminal.hpp"

namespace {

using tarvik::test::RunResult;
using tarvik::test::ScopedSettings;
using tarvik::test::TempDir;
using tarvik::test::Terminal;

constexpr char kHost[] = "tarvik-box";

// login_prompt in a child of its own host name, then the name and the
// session table, each between brackets.
int prompt_and_report(const char *prompt, int name_size) {
    // The new UTS namespace keeps the changed host name inside this child. The length leaves out
    // the terminating null, and status 20 cannot be mistaken for the 1 with which login_prompt
    // ends the program.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(kHost, sizeof kHost - 1) != 0) return 20;
    initenv();
    // The starting text would show up in the report if login_prompt returned without storing a
    // name. The buffer holds the largest name_size the tests pass.
    char name[2048] = "unset";
    // When login_prompt ends the program nothing below runs, so tests take a missing "name=" as
    // proof that it did not return.
    login_prompt(prompt, name, name_size);
    std::printf("\nname=[%s]\n", name);
    for (size_t i = 0; i < newenvc; ++i) std::printf("env=[%s]\n", newenvp[i]);
    return 0;
}

TEST(LoginPromptTest, IssueTextHostNameAndTypedWords) {
    TempDir dir;
    tarvik::test::write_file(dir / "issue", "Welcome to the box\n");
    ScopedSettings settings("ISSUE_FILE " + (dir / "issue") + "\n");
    Terminal terminal([] { return prompt_and_report("%s login: ", 64); });
    // The terminal turns each newline written into \r\n. The %s of the prompt has become the host
    // name.
    ASSERT_TRUE(terminal.expect("Welcome to the box\r\ntarvik-box login: ")) << terminal.screen();
    // Leading and repeated blanks make no empty words. TERM=vt100 is kept as typed, while foo has
    // no equals sign and is stored under the numbered name L1.
    terminal.type("  user1  TERM=vt100 foo\n");
    ASSERT_TRUE(terminal.expect("name=[user1]")) << terminal.screen();
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_NE(terminal.screen().find("env=[TERM=vt100]\r\nenv=[L1=foo]\r\n"), std::string::npos)
        << terminal.screen();
}

TEST(LoginPromptTest, EndOfInputQuitAndStopEndTheProgram) {
    // ^D on an empty line is end of input. After user1 the first ^D only hands over the pending
    // text, and the second is the end. The last two are the quit and stop keys, which must lead to
    // an exit with status 1 and not to a core dump or a stopped process.
    const char *keys[] = {"\x04", "user1\x04\x04", "\x1c", "\x1a"};
    for (const char *key : keys) {
        Terminal terminal([] { return prompt_and_report("login: ", 64); });
        ASSERT_TRUE(terminal.expect("login: "));
        terminal.type(key);
        EXPECT_EQ(terminal.finish(), 1) << "after typing \\x" << std::hex << int(key[0]);
        EXPECT_EQ(terminal.screen().find("name="), std::string::npos);
    }
}

TEST(LoginPromptTest, PreviousSignalHandlersComeBack) {
    const RunResult run = tarvik::test::run_in_child(
        [] {
            // Ignoring SIGQUIT first makes a restored handler distinguishable from one merely
            // reset to the default.
            signal(SIGQUIT, SIG_IGN);
            initenv();
            char name[16];
            login_prompt(nullptr, name, sizeof name);
            struct sigaction quit, stop;
            sigaction(SIGQUIT, nullptr, &quit);
            sigaction(SIGTSTP, nullptr, &stop);
            return quit.sa_handler == SIG_IGN && stop.sa_handler == SIG_DFL ? 0 : 1;
        },
        "user1\n");
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "") << "a null prompt prints nothing";
}

TEST(LoginPromptTest, LineSplitIntoNameAndWords) {
    // With its newline this line has 1023 characters and is accepted whole; one more character
    // ends the program, as a later test shows.
    const std::string long_line(1022, 'a');
    // Blanks, tabs and commas separate words, and a run of them counts once. A name_size of 8
    // keeps seven characters and the null. HOME is refused with a message, yet the words after it
    // are still taken. The string with a null byte needs its length of 10 spelled out, and the
    // text after that byte is dropped.
    struct Case {
        std::string typed;
        int name_size;
        std::string report;
    } cases[] = {
        {"user1\n", 64, "\nname=[user1]\n"},
        {"\n", 64, "\nname=[]\n"},
        {"user1\ta, b,,c\n", 64, "\nname=[user1]\nenv=[L1=a]\nenv=[L2=b]\nenv=[L3=c]\n"},
        // The rest of an over-long name is no environment word.
        {"averylongname rest\n", 8, "\nname=[averylo]\nenv=[L1=rest]\n"},
        {"user1 HOME=/x LANG=C\n", 64, "You may not change $HOME\n\nname=[user1]\nenv=[LANG=C]\n"},
        {std::string("user1 x\0y\n", 10), 64, "\nname=[user1]\nenv=[L1=x]\n"},
        {long_line + "\n", 2048, "\nname=[" + long_line + "]\n"},
    };
    for (const Case &c : cases) {
        const RunResult run = tarvik::test::run_in_child(
            [&] { return prompt_and_report(nullptr, c.name_size); }, c.typed);
        EXPECT_EQ(run.exit_code(), 0) << c.typed;
        EXPECT_EQ(run.out, c.report) << c.typed;
    }
}

TEST(LoginPromptTest, AtMostThirtyTwoWords) {
    // Forty words follow the name. The 32nd is stored as L32, and those after it are dropped
    // without ending the program.
    std::string typed = "user1";
    for (int i = 1; i <= 40; ++i) typed += " w" + std::to_string(i);
    const RunResult run =
        tarvik::test::run_in_child([] { return prompt_and_report(nullptr, 64); }, typed + "\n");
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_NE(run.out.find("env=[L32=w32]\n"), std::string::npos);
    EXPECT_EQ(run.out.find("w33"), std::string::npos);
}

TEST(LoginPromptTest, LineWithoutNewlineEndsTheProgram) {
    // The second line does have a newline, but at 1024 characters it is too long to be read
    // together with it, so it ends the program like the first.
    for (const std::string &typed : {std::string("user1"), std::string(1023, 'a') + "\n"}) {
        const RunResult run =
            tarvik::test::run_in_child([] { return prompt_and_report(nullptr, 2048); }, typed);
        EXPECT_EQ(run.exit_code(), 1) << typed.size() << " characters";
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
