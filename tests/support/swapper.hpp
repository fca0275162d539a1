#pragma once
// A forked child that keeps exchanging two paths (a directory of a tree and
// a symbolic link to a victim outside it) while a test walks the tree, so
// that the walk meets the link at every possible moment.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tarvik::test {

class Swapper {
  public:
    Swapper(const std::string &a, const std::string &b) {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    }
    // Stops the child; the two paths are left in either order.
    ~Swapper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;

    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

} // namespace tarvik::test
