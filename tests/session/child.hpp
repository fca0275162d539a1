#pragma once
// Children whose system-log messages the test reads, for code that changes
// the process for good (its IDs, its groups, its limits) or ends it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/log_sink.hpp"
#include "tests/support/fixtures.hpp"

namespace tarvik::test {

struct LoggedRun : RunResult {
    std::string syslog;  // "<priority> <text>" per message
};

namespace logged_detail {
inline int syslog_fd = -1;
inline void record_syslog(int priority, const char *text) {
    const size_t length = std::strlen(text);
    dprintf(syslog_fd, "%d %s%s", priority, text,
            length > 0 && text[length - 1] == '\n' ? "" : "\n");
}
}  // namespace logged_detail

// run_in_child, with the child's system log captured as well.
inline LoggedRun run_logged(const std::function<int()> &body) {
    TempDir dir;
    const std::string log = dir / "syslog";
    LoggedRun result;
    static_cast<RunResult &>(result) = run_in_child([&] {
        logged_detail::syslog_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (logged_detail::syslog_fd < 0) return 125;
        tarvik::platform::set_syslog_sink(logged_detail::record_syslog);
        return body();
    });
    result.syslog = read_file(log);
    return result;
}

// run_logged with the child's file size limited to `bytes`. The child
// exits with 0 when body returns and SIGXFSZ has its default disposition
// again, so a write past the limit that killed it shows in the status.
inline LoggedRun run_logged_under_file_size_limit(rlim_t bytes, const std::function<void()> &body) {
    return run_logged([&] {
        const rlimit limit = {bytes, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 125;
        body();
        struct sigaction after = {};
        sigaction(SIGXFSZ, nullptr, &after);
        return after.sa_handler == SIG_DFL ? 0 : 1;
    });
}

}  // namespace tarvik::test
