// newacct on a real terminal, as it is used: each prompt must show before
// the program waits, Enter sends a carriage return that the terminal turns
// into a newline, and ^D ends the input.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/newacct/dialogue.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/terminal.hpp"

namespace newacct_test {
namespace {

// newacct running on the slave side of a fresh pseudo-terminal.
class Terminal : public tarvik::test::Terminal {
  public:
    Terminal() : tarvik::test::Terminal(run_newacct) {}

  private:
    // Static, because the base class is given it as a plain function, before the derived object
    // exists.
    static int run_newacct() {
        std::string program = tarvik::test::bin_path("newacct");
        // execve wants writable strings and a null pointer at the end of each array. The pointers
        // refer to the locals here, which live until execve replaces the process.
        char *argv[] = {program.data(), nullptr};
        char path[] = "PATH=/usr/bin:/bin";
        char *envp[] = {path, nullptr};
        execve(argv[0], argv, envp);
        // Reached only when execve fails; 127 differs from the 0 and 1 that the tests expect from
        // finish().
        return 127;
    }
};

TEST_F(NewacctTest, DialogueOnATerminal) {
    Terminal terminal;
    // The fourth step includes the end of the refusal, so it can match only the second showing of
    // the group question. The terminal prints each newline as "\r\n", which the expected texts
    // have to spell out.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"Login to add (^C to quit): ", "alice\r"},
        {"Full Name [alice]: ", "Alice Liddell\r"},
        {"GID [0]: ", "\r"},
        {"(must be done by hand)\r\nGID [0]: ", "staff\r"},
        {"Home Directory [/data/local/alice]: ", "/srv/\r"},
        {"Shell [/system/bin/bash]: ", "\r"},
        {"Min. Password Change Days [0]: ", "1\r"},
        {"Max. Password Change Days [60]: ", "90\r"},
        {"Password Warning Days [10]: ", "\r"},
        {"Days after Password Expiry for Account Locking [0]: ", "\r"},
        {"Is this correct? [y/N]: ", "y\r"},
    };
    for (const auto &[prompt, keys] : steps) {
        // Waiting for the prompt before typing proves that it was written out although no newline
        // ends it. ASSERT stops at the first one missing, since the keys after it would answer the
        // wrong questions.
        ASSERT_TRUE(terminal.expect(prompt)) << "no prompt " << prompt << " in:\n"
                                             << terminal.screen();
        terminal.type(keys);
    }
    EXPECT_TRUE(terminal.expect("Done.\r\n")) << terminal.screen();
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_EQ(argv_of(TARVIK_PATH_USERADD),
              (std::vector<std::string>{"/system/bin/useradd", "-g", "1500", "-d", "/srv/alice",
                                        "-s", "/system/bin/bash", "-c", "Alice Liddell", "-m", "-k",
                                        "/system/etc/skel", "alice"}));
    EXPECT_EQ(argv_of(TARVIK_PATH_CHAGE),
              (std::vector<std::string>{"/system/bin/chage", "-m", "1", "-M", "90", "-W", "10",
                                        "-I", "0", "alice"}));
    EXPECT_EQ(argv_of(TARVIK_PATH_PASSWD_PROGRAM),
              (std::vector<std::string>{"/system/bin/passwd", "alice"}));
}

TEST_F(NewacctTest, ControlCInARunningProgramStopsOnlyThatProgram) {
    // A useradd that waits until it is interrupted.
    tarvik::test::write_file(TARVIK_PATH_USERADD, "#!/bin/sh\nprintf 'adding'\nexec sleep 30\n",
                             0755);
    Terminal terminal;
    ASSERT_TRUE(terminal.expect("Login to add (^C to quit): "));
    // Typed ahead in one go: the login name, an empty full name, group 1000, and then six empty
    // answers for home, shell and the four password ages, which leads to the confirmation.
    terminal.type("alice\r\r1000\r\r\r\r\r\r\r");
    ASSERT_TRUE(terminal.expect("Is this correct? [y/N]: ")) << terminal.screen();
    terminal.type("y\r");
    // The interrupt must not be sent before useradd has shown that it is running; earlier it would
    // reach newacct with no program to stop.
    ASSERT_TRUE(terminal.expect("adding")) << terminal.screen();
    // The terminal turns this character into SIGINT for the whole foreground process group, so
    // newacct has to survive a signal that ends useradd.
    terminal.type("\x03");
    EXPECT_TRUE(terminal.expect("User add failed!\r\n/system/bin/chage")) << terminal.screen();
    EXPECT_TRUE(terminal.expect("\r\nDone.\r\n")) << terminal.screen();
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_EQ(argv_of(TARVIK_PATH_CHAGE).back(), "alice");
    EXPECT_EQ(argv_of(TARVIK_PATH_PASSWD_PROGRAM).back(), "alice");
}

TEST_F(NewacctTest, ControlDOnATerminalEndsTheDialogue) {
    Terminal terminal;
    ASSERT_TRUE(terminal.expect("Login to add (^C to quit): "));
    terminal.type("alice\r");
    // ^D ends the input only at the start of a line, so the login name has to be read and the next
    // question shown first.
    ASSERT_TRUE(terminal.expect("Full Name [alice]: "));
    terminal.type("\x04");
    // The same status as when piped input ends early.
    EXPECT_EQ(terminal.finish(), 1);
    for (const auto &path : program_paths()) EXPECT_EQ(calls_of(path), 0u) << path;
}

}  // namespace
}  // namespace newacct_test
