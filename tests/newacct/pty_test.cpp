// newacct on a real terminal, as it is used: each prompt must show before
// the program waits, Enter sends a carriage return that the terminal turns
// into a newline, and ^D ends the input.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/newacct/dialogue.hpp"
#include "tests/support/fixtures.hpp"

namespace newacct_test {
namespace {
using namespace std::chrono_literals;

// newacct running on the slave side of a fresh pseudo-terminal.
class Terminal {
  public:
    Terminal() {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        std::string program = tarvik::test::bin_path("newacct");
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
            close(master_);
            char *argv[] = {program.data(), nullptr};
            char path[] = "PATH=/usr/bin:/bin";
            char *envp[] = {path, nullptr};
            execve(argv[0], argv, envp);
            _exit(127);
        }
        close(slave);
    }
    ~Terminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_status();
        }
        close(master_);
    }

    // Reads what the program writes until `text` shows up; false if it does
    // not within a few seconds (the program waits for input without having
    // shown it).
    bool expect(const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (screen_.find(text, seen_) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        seen_ = screen_.find(text, seen_) + text.size();
        return true;
    }

    void type(const std::string &keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Drains the rest of the output and returns the exit status.
    int finish() {
        while (read_some(5000)) {
        }
        int status = wait_status();
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string &screen() const { return screen_; }

  private:
    bool read_some(int timeout_ms) {
        pollfd fd = {master_, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) return false;
        char buffer[1024];
        ssize_t n = read(master_, buffer, sizeof buffer);
        // EIO: every process holding the slave side has gone.
        if (n <= 0) return false;
        screen_.append(buffer, n);
        return true;
    }
    int wait_status() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    size_t seen_ = 0;
};

TEST_F(NewacctTest, DialogueOnATerminal) {
    Terminal terminal;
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
    terminal.type("alice\r\r1000\r\r\r\r\r\r\r");
    ASSERT_TRUE(terminal.expect("Is this correct? [y/N]: ")) << terminal.screen();
    terminal.type("y\r");
    ASSERT_TRUE(terminal.expect("adding")) << terminal.screen();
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
    ASSERT_TRUE(terminal.expect("Full Name [alice]: "));
    terminal.type("\x04");
    EXPECT_EQ(terminal.finish(), 1);
    for (const auto &path : program_paths()) EXPECT_EQ(calls_of(path), 0u) << path;
}

}  // namespace
}  // namespace newacct_test
