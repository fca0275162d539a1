#pragma once
// The suite also runs under a user-mode emulator (qemu-user runs the build
// for the device's architecture), which handles a few system calls
// differently from the kernel it stands in for. Each probe here detects one
// such difference by its effect, so that a test expects what the emulator
// makes of a call, or leaves out only the checks that cannot hold there and
// says why; on real hardware every probe finds nothing and every check runs
// as written.

#include <string>
#include <vector>

namespace tarvik::test {

// The environment that a program started with `passed` gets here: the
// same, or (under qemu-user, which reverses it for every program it starts)
// the same variables in reverse order.
std::vector<std::string> environment_as_received(std::vector<std::string> passed);

// The limits among `names` (resource, name) whose setrlimit reports
// success but leaves the limit unchanged here, as qemu-user does for
// RLIMIT_AS, RLIMIT_DATA and RLIMIT_STACK.
struct IgnoredLimits {
    std::vector<int> resources;
    // Why the test cannot check them; "" when every limit takes effect.
    std::string reason;
    bool contains(int resource) const;
};
IgnoredLimits ignored_limits(const std::vector<std::pair<int, const char *>> &limits);

// Why unshare(CLONE_NEWUSER) failed with EINVAL in this process: the
// kernel gives a new user namespace only to a process of one thread, and a
// user-mode emulator runs threads of its own. "" when the process has one
// thread (the failure then has another cause).
std::string several_threads();

}  // namespace tarvik::test
