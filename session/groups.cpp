// Extra supplementary groups for a session (the console groups).
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/accounts.h"
#include "tarvik/common.h"
#include "tarvik/session.h"

namespace {

// The process's supplementary groups, or false when they cannot be read.
bool current_groups(std::vector<gid_t> &groups) {
    // A read that fills the room exactly may have been cut short, unless
    // the room is the system's limit, which no process exceeds. The room
    // never grows past that limit: some systems refuse a larger size
    // (EINVAL), and doubling on would then go on until memory ran out.
    const long limit = sysconf(_SC_NGROUPS_MAX);
    const size_t most = limit > 0 ? static_cast<size_t>(limit) : NGROUPS_MAX;
    for (size_t room = std::min<size_t>(16, most);; room = std::min(room * 2, most)) {
        groups.resize(room);
        int count = getgroups(static_cast<int>(room), groups.data());
        if (count >= 0 && (static_cast<size_t>(count) < room || room == most)) {
            groups.resize(count);
            return true;
        }
        if (count < 0 && (errno != EINVAL || room == most)) return false;
    }
}

// Appends the named groups that exist and are missing; true when any was.
bool append_named_groups(char *names, std::vector<gid_t> &groups) {
    const long limit = sysconf(_SC_NGROUPS_MAX);
    bool changed = false;
    char *state = nullptr;
    for (char *name = strtok_r(names, ",:", &state); name != nullptr;
         name = strtok_r(nullptr, ",:", &state)) {
        const struct group *grp = tarvik_getgrnam(name);
        if (grp == nullptr) {
            fprintf(tarvik_logfd, tarvik_gettext("Warning: unknown group %s\n"), name);
            continue;
        }
        if (std::find(groups.begin(), groups.end(), grp->gr_gid) != groups.end()) continue;
        if (static_cast<long>(groups.size()) >= limit) {
            fputs(tarvik_gettext("Warning: too many groups\n"), tarvik_logfd);
            break;
        }
        groups.push_back(grp->gr_gid);
        changed = true;
    }
    return changed;
}

}  // namespace

extern "C" int add_groups(const char *list) {
    // The names are split in place, in a copy of bounded size.
    char names[1024];
    if (std::strlen(list) >= sizeof names) {
        errno = EINVAL;
        return -1;
    }
    std::strcpy(names, list);
    try {
        std::vector<gid_t> groups;
        if (!current_groups(groups)) return -1;
        if (!append_named_groups(names, groups)) return 0;
        return setgroups(groups.size(), groups.data());
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}
