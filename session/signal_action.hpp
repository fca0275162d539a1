#pragma once
// Signal dispositions changed for a stretch of code, and put back after.
#include <csignal>

namespace tarvik::session {

// `handler` (a function, SIG_IGN or SIG_DFL) takes `sig` while the object
// lives; the caller's disposition comes back after.
class ScopedSignalAction {
  public:
    ScopedSignalAction(int sig, void (*handler)(int)) : sig_(sig) {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        held_ = sigaction(sig_, &action, &saved_) == 0;
    }
    ~ScopedSignalAction() {
        if (held_) sigaction(sig_, &saved_, nullptr);
    }
    ScopedSignalAction(const ScopedSignalAction &) = delete;
    ScopedSignalAction &operator=(const ScopedSignalAction &) = delete;

  private:
    int sig_;
    struct sigaction saved_ = {};
    bool held_ = false;
};

// While the object lives, a write past the process's file-size limit
// fails with EFBIG instead of SIGXFSZ ending the process: a high UID's
// record lies far into its file, and a login program must log that it
// could not write it and go on.
class FileSizeSignalIgnored : public ScopedSignalAction {
  public:
    FileSizeSignalIgnored() : ScopedSignalAction(SIGXFSZ, SIG_IGN) {}
};

}  // namespace tarvik::session
