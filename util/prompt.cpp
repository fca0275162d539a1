// A yes/no question's answer, and the last component of a path.
#include <cstdio>
#include <cstring>

#include "tarvik/common.h"
#include "tarvik/util.h"

extern "C" bool yes_or_no(bool read_only) {
    // A read-only run answers for the user, visibly, so the dialogue reads
    // the same as an interactive one.
    if (read_only) {
        std::puts(tarvik_gettext("No"));
        return false;
    }
    std::fflush(stdout);
    char answer[80];
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

extern "C" char *Basename(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return const_cast<char *>(slash != nullptr ? slash + 1 : path);
}
