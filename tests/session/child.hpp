#pragma once
// Runs a piece of a test in a forked child, for code that changes the
// process for good (its IDs, its groups, its limits) or ends it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/log_sink.hpp"
#include "tests/support/fixtures.hpp"

namespace tarvik::test {

struct ChildResult {
    int status = -1;  // raw wait status
    std::string out, err;
    std::string syslog;  // "<priority> <text>" per message
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

namespace child_detail {
inline int syslog_fd = -1;
inline void record_syslog(int priority, const char *text) {
    const size_t length = std::strlen(text);
    dprintf(syslog_fd, "%d %s%s", priority, text,
            length > 0 && text[length - 1] == '\n' ? "" : "\n");
}
}  // namespace child_detail

// body's result becomes the child's exit status, unless body ends the
// child itself; standard output and error and the system log are captured.
inline ChildResult run_in_child(const std::function<int()> &body) {
    TempDir dir;
    const std::string out = dir / "out", err = dir / "err", log = dir / "syslog";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        child_detail::syslog_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0 || child_detail::syslog_fd < 0) _exit(125);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        tarvik::platform::set_syslog_sink(child_detail::record_syslog);
        const int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    ChildResult result;
    if (pid < 0) return result;
    waitpid(pid, &result.status, 0);
    result.out = read_file(out);
    result.err = read_file(err);
    result.syslog = read_file(log);
    return result;
}

}  // namespace tarvik::test
