#pragma once
// A forked child that changes itself (its IDs, its root, its namespaces) and
// then waits, so that a test can look at it from outside through /proc.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/emulation.hpp"

namespace tarvik::test {

// The text a setup step returns when a call failed: the call and errno.
inline std::string failed_call(const std::string &call) {
    return call + ": " + std::strerror(errno);
}

// A setup step: the child moves into a new user namespace of its own.
inline std::string unshare_user_namespace() {
    if (unshare(CLONE_NEWUSER) == 0) return "";
    const bool invalid = errno == EINVAL;
    std::string why = failed_call("unshare(CLONE_NEWUSER)");
    const std::string threads = invalid ? several_threads() : "";
    return threads.empty() ? why : why + ": " + threads;
}

class ParkedChild {
  public:
    // setup runs in the child and returns "" when it worked, or why not.
    explicit ParkedChild(const std::function<std::string()> &setup) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            error_ = failed_call("pipe");
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            std::string why = setup();
            if (write(ready[1], why.data(), why.size()) < 0) _exit(1);
            close(ready[1]);
            // Until the test kills it, or the test program is gone.
            char byte;
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        if (pid_ < 0) {
            error_ = failed_call("fork");
        } else {
            char buffer[256];
            ssize_t got;
            while ((got = read(ready[0], buffer, sizeof buffer)) > 0) error_.append(buffer, got);
        }
        close(ready[0]);
    }
    ~ParkedChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (release_ >= 0) close(release_);
    }
    ParkedChild(const ParkedChild &) = delete;
    ParkedChild &operator=(const ParkedChild &) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return pid_ > 0 && error_.empty(); }
    // Why the setup failed ("" when it worked).
    const std::string &error() const { return error_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::string error_;
};

}  // namespace tarvik::test
