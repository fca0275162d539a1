// drop_privileges ID PROGRAM [ARG...]: runs PROGRAM with every user and group
// ID set to ID and no supplementary groups, so that a test sees the refusal
// an ordinary user gets whoever runs the suite.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 3) return 125;
    auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
        std::perror("drop_privileges");
        return 125;
    }
    execv(argv[2], argv + 2);
    std::perror("drop_privileges");
    return 126;
}
