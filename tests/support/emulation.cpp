#include "tests/support/emulation.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

extern char **environ;

namespace tarvik::test {

namespace {

// The environment this process was started with, in the order its starter
// passed it: the kernel keeps that copy whatever the emulator hands on.
std::vector<std::string> environment_passed_to_us() {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::vector<std::string> result;
    for (std::string entry; std::getline(in, entry, '\0');) result.push_back(entry);
    return result;
}

// Whether this process got its environment in the reverse of that order.
// Only variables in both lists count: the test may have changed its own.
bool started_with_reversed_environment() {
    const std::vector<std::string> passed = environment_passed_to_us();
    std::vector<std::string> got;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::find(passed.begin(), passed.end(), *e) != passed.end()) got.emplace_back(*e);
    std::vector<std::string> kept;
    std::copy_if(passed.begin(), passed.end(), std::back_inserter(kept), [&](const auto &entry) {
        return std::find(got.begin(), got.end(), entry) != got.end();
    });
    return kept != got && std::equal(kept.rbegin(), kept.rend(), got.begin(), got.end());
}

// True when setrlimit of resource succeeds without effect; in a child,
// since the probe changes the limit it looks at.
bool setrlimit_ignored(int resource) {
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit before;
        if (getrlimit(resource, &before) != 0) _exit(2);
        constexpr rlim_t kProbe = rlim_t{1} << 20;
        rlimit probe = before;
        probe.rlim_cur = before.rlim_cur == kProbe ? kProbe / 2 : kProbe;
        if (probe.rlim_cur > before.rlim_max) probe.rlim_cur = before.rlim_max / 2;
        // A refusal is the kernel speaking, not a limit ignored.
        if (setrlimit(resource, &probe) != 0) _exit(2);
        rlimit after;
        if (getrlimit(resource, &after) != 0) _exit(2);
        _exit(after.rlim_cur == probe.rlim_cur ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

std::vector<std::string> environment_as_received(std::vector<std::string> passed) {
    static const bool reversed = started_with_reversed_environment();
    if (reversed) std::reverse(passed.begin(), passed.end());
    return passed;
}

bool IgnoredLimits::contains(int resource) const {
    return std::find(resources.begin(), resources.end(), resource) != resources.end();
}

IgnoredLimits ignored_limits(const std::vector<std::pair<int, const char *>> &limits) {
    IgnoredLimits result;
    std::string names;
    for (const auto &[resource, name] : limits) {
        if (!setrlimit_ignored(resource)) continue;
        result.resources.push_back(resource);
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    if (!names.empty())
        result.reason = "setrlimit reports success here but leaves " + names +
                        " unchanged (qemu-user keeps RLIMIT_AS, RLIMIT_DATA and RLIMIT_STACK to "
                        "itself), so only the other limits were checked";
    return result;
}

std::string several_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) != 0) continue;
        const int threads = std::stoi(line.substr(8));
        if (threads <= 1) return "";
        return "the kernel gives a new user namespace only to a process of one thread, and this "
               "one has " +
               std::to_string(threads) + " (a user-mode emulator such as qemu-user runs its own)";
    }
    return "";
}

}  // namespace tarvik::test
