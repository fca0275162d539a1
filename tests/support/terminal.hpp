#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>

namespace tarvik::test {

// A child process on the slave side of a fresh pseudo-terminal, which is
// its controlling terminal and its standard input, output and error; the
// test plays the user at the master side.
class Terminal {
  public:
    // The child runs body and exits with its result.
    explicit Terminal(const std::function<int()> &body);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Reads what the child writes until `text` shows up; false if it does
    // not within a few seconds (the child waits for input without having
    // shown it).
    bool expect(const std::string &text);
    void type(const std::string &keys);
    // The terminal's current settings, as the child sees them.
    termios settings() const;
    // Drains the rest of the output and returns the exit status.
    int finish();
    // The same, with the raw wait status, for a child that a signal ends.
    int finish_wait_status();
    pid_t pid() const { return pid_; }
    const std::string &screen() const { return screen_; }

  private:
    bool read_some(int timeout_ms);
    int wait_status();

    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    size_t seen_ = 0;
};

}  // namespace tarvik::test
