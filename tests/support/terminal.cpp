/*
 * Runs a function in a forked child behind a pseudo-terminal, so that a test can read its output
 * and type to it. Output gathers in screen_ through read_some, and expect searches it from seen_,
 * so each match must follow the one before. finish drains and reaps the child, then clears pid_,
 * which keeps the destructor from killing or waiting for it again.
 */
#include "tests/support/terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tarvik::test {

Terminal::Terminal(const std::function<int()> &body) {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty");
    // Output still buffered here would be copied into the child and written by both processes.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // Only a session leader without a terminal can acquire one, so setsid comes before
        // TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        close(master_);
        const int status = body();
        std::fflush(nullptr);
        // Skips the exit handlers and static destructors inherited from the test program.
        _exit(status);
    }
    // With this copy open, the master would not report that the child's side has closed.
    close(slave);
}

Terminal::~Terminal() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_status();
    }
    close(master_);
}

bool Terminal::expect(const std::string &text) {
    using namespace std::chrono_literals;
    // Fixed once, so a child that keeps printing other text cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (screen_.find(text, seen_) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
}

void Terminal::type(const std::string &keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

termios Terminal::settings() const {
    termios current{};
    // The two sides of a pseudo-terminal share one set of settings.
    if (tcgetattr(master_, &current) != 0) throw std::runtime_error("tcgetattr");
    return current;
}

int Terminal::finish() {
    const int status = finish_wait_status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Terminal::finish_wait_status() {
    // Draining precedes the wait because a child blocked on a full terminal buffer could not exit.
    while (read_some(5000)) {
    }
    const int status = wait_status();
    pid_ = -1;
    return status;
}

bool Terminal::read_some(int timeout_ms) {
    pollfd fd = {master_, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[1024];
    ssize_t n = read(master_, buffer, sizeof buffer);
    // EIO: every process holding the slave side has gone.
    if (n <= 0) return false;
    screen_.append(buffer, n);
    return true;
}

int Terminal::wait_status() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace tarvik::test
