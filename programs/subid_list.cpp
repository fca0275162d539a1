// subid-list [-g] user: the subordinate ID ranges of a user.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programs/program.hpp"
#include "tarvik/common.h"
#include "tarvik/subid.h"

namespace {
[[noreturn]] void usage() {
    std::fprintf(stderr, "Usage: %s [-g] user\n", Prog);
    std::fprintf(stderr, "    list subuid ranges for user\n");
    std::fprintf(stderr, "    pass -g to list subgid ranges\n");
    std::exit(1);
}
}  // namespace

int main(int argc, char **argv) {
    tarvik::program::setup(argc, argv);
    tarvik::program::fail_on_lost_output();
    if (argc < 2) usage();
    const char *owner;
    // Starts out null because the check after the lookup tests this pointer, not count, to decide
    // whether there is anything to print.
    id_range *ranges = nullptr;
    int count;
    // With "-g alice" argc is 3 and the owner is argv[2]; every other form takes the owner from
    // argv[1].
    if (argc == 3 && std::strcmp(argv[1], "-g") == 0) {
        owner = argv[2];
        count = subid_list_gid_ranges(owner, &ranges);
    } else {
        // A request for help also ends in usage(), so it prints to stderr and exits with status 1.
        if (argc == 2 && std::strcmp(argv[1], "-h") == 0) usage();
        owner = argv[1];
        count = subid_list_uid_ranges(owner, &ranges);
    }
    // An owner without any range is reported like a failure.
    if (ranges == nullptr) {
        std::fprintf(stderr, "Error fetching ranges\n");
        return 1;
    }
    for (int i = 0; i < count; ++i)
        std::printf("%d: %s %lu %lu\n", i, owner, ranges[i].start, ranges[i].count);
    // The array belongs to this program once the lookup returns.
    std::free(ranges);
    return 0;
}
