// subid-release [-g] user start count: removes an interval from a user's
// subordinate ranges.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "programs/program.hpp"
#include "tarvik/common.h"
#include "tarvik/subid.h"

namespace {
[[noreturn]] void usage() {
    std::fprintf(stderr, "Usage: %s [-g] user start count\n", Prog);
    std::fprintf(stderr, "    Release a user's subuid (or with -g, subgid) range\n");
    std::exit(1);
}

// atoi's int, sign-extended to 64 bits.
uint64_t number(const char *text) {
    return static_cast<uint64_t>(static_cast<int64_t>(std::atoi(text)));
}
}  // namespace

int main(int argc, char **argv) {
    tarvik::program::setup(argc, argv);
    tarvik::program::fail_on_lost_output();
    bool group = false;
    int option;
    while ((option = getopt(argc, argv, "+g")) != -1) {
        if (option != 'g') usage();
        group = true;
    }
    if (argc - optind < 3) usage();
    subid_record range{argv[optind], number(argv[optind + 1]), number(argv[optind + 2])};
    // No line with the requested numbers is ever written; only an owner that
    // not even the shortest record line can hold is refused here.
    if (const char *problem = subid_owner_problem(range.owner, 0, 0)) {
        std::fprintf(stderr, "%s: invalid owner: %s\n", Prog, problem);
        return 1;
    }
    bool ok = group ? subid_release_gid_range(&range) : subid_release_uid_range(&range);
    if (!ok) {
        std::fprintf(stderr, "Failed freeing id range\n");
        return 1;
    }
    return 0;
}
