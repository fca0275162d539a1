// subid-owners [-g] id: the accounts whose subordinate ranges hold an ID.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programs/program.hpp"
#include "tarvik/common.h"
#include "tarvik/subid.h"

namespace {
[[noreturn]] void usage() {
    std::fprintf(stderr, "Usage: [-g] %s subuid\n", Prog);
    std::fprintf(stderr, "    list uids who own the given subuid\n");
    std::fprintf(stderr, "    pass -g to query a subgid\n");
    std::exit(1);
}
}  // namespace

int main(int argc, char **argv) {
    tarvik::program::setup(argc, argv);
    tarvik::program::fail_on_lost_output();
    if (argc < 2) usage();
    uid_t *owners = nullptr;
    int count;
    // atoi as documented: text that is no number asks for ID 0, and -1
    // for ID 4294967295.
    if (argc == 3 && std::strcmp(argv[1], "-g") == 0) {
        count = subid_find_gid_owners(static_cast<gid_t>(std::atoi(argv[2])), &owners);
    } else {
        if (argc == 2 && std::strcmp(argv[1], "-h") == 0) usage();
        count = subid_find_uid_owners(static_cast<uid_t>(std::atoi(argv[1])), &owners);
    }
    if (count < 0) {
        std::fprintf(stderr, "No owners found\n");
        return 1;
    }
    for (int i = 0; i < count; ++i) std::printf("%d\n", static_cast<int>(owners[i]));
    std::free(owners);
    return 0;
}
