// subid-grant [-g] [-n] user [count]: finds or creates a subordinate range.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "programs/program.hpp"
#include "tarvik/common.h"
#include "tarvik/subid.h"

namespace {
[[noreturn]] void usage() {
    std::fprintf(stderr, "Usage: %s [-g] [-n] user count\n", Prog);
    std::fprintf(stderr, "    Find a subuid (or with -g, subgid) range for user\n");
    std::fprintf(stderr, "    If -n is given, a new range will be created even if one exists\n");
    std::fprintf(stderr, "    count defaults to 65536\n");
    std::exit(1);
}
}  // namespace

int main(int argc, char **argv) {
    tarvik::program::setup(argc, argv);
    tarvik::program::fail_on_lost_output();
    bool group = false, reuse = true;
    int option;
    // "+": options end at the first operand, so a count such as -5 is an
    // operand, not an option.
    while ((option = getopt(argc, argv, "+gn")) != -1) {
        if (option == 'g') {
            group = true;
        } else if (option == 'n') {
            reuse = false;
        } else {
            usage();
        }
    }
    if (optind >= argc) usage();
    // The count is atoi's int, sign-extended to 64 bits.
    subid_record range{argv[optind], 0, 65536};
    if (optind + 1 < argc)
        range.count = static_cast<uint64_t>(static_cast<int64_t>(std::atoi(argv[optind + 1])));
    // Whether the new record's line fits is known only once its start is:
    // a reused range writes no line at all.
    if (const char *problem = subid_owner_problem(range.owner, 0, 0)) {
        std::fprintf(stderr, "%s: invalid owner: %s\n", Prog, problem);
        return 1;
    }
    bool ok = group ? subid_claim_gid_range(&range, reuse) : subid_claim_uid_range(&range, reuse);
    if (!ok) {
        std::fprintf(stderr, "Failed creating new id range\n");
        return 1;
    }
    // The same text for gid ranges.
    std::printf("Subuid range %lu:%lu\n", range.start, range.count);
    return 0;
}
