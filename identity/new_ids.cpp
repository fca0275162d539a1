// The numeric ID of a new user or group: free in the database the caller
// holds open (unwritten entries included) and in the system's account
// lookup, inside the configured range for system or ordinary accounts.
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "util/check.hpp"

namespace {

// What differs between the UID and GID twins.
struct IdKind {
    const char *sys_min_key;
    const char *sys_max_key;
    const char *min_key;
    const char *max_key;
    const char *invalid_sys_range;
    const char *invalid_range;
    const char *none_left;
    const char *none_left_log;
    bool (*held_by_entry)(uint32_t id);  // an entry of the open database
    bool (*known_to_system)(uint32_t id);
    int (*rewind)();
    std::optional<uint32_t> (*next_id)();  // the next record's ID
};

const IdKind kUids = {
    "SYS_UID_MIN",
    "SYS_UID_MAX",
    "UID_MIN",
    "UID_MAX",
    "%s: Invalid configuration: SYS_UID_MIN (%lu), UID_MIN (%lu), SYS_UID_MAX (%lu)\n",
    "%s: Invalid configuration: UID_MIN (%lu), UID_MAX (%lu)\n",
    "%s: Can't get unique UID (no more available UIDs)\n",
    "no more available UIDs on the system",
    [](uint32_t id) { return pw_locate_uid(id) != nullptr; },
    [](uint32_t id) { return prefix_getpwuid(id) != nullptr; },
    pw_rewind,
    []() -> std::optional<uint32_t> {
        const passwd *pw = pw_next();
        return pw != nullptr ? std::optional<uint32_t>(pw->pw_uid) : std::nullopt;
    },
};

const IdKind kGids = {
    "SYS_GID_MIN",
    "SYS_GID_MAX",
    "GID_MIN",
    "GID_MAX",
    "%s: Invalid configuration: SYS_GID_MIN (%lu), GID_MIN (%lu), SYS_GID_MAX (%lu)\n",
    "%s: Invalid configuration: GID_MIN (%lu), GID_MAX (%lu)\n",
    "%s: Can't get unique GID (no more available GIDs)\n",
    "no more available GIDs on the system",
    [](uint32_t id) { return gr_locate_gid(id) != nullptr; },
    [](uint32_t id) { return prefix_getgrgid(id) != nullptr; },
    gr_rewind,
    []() -> std::optional<uint32_t> {
        const group *gr = gr_next();
        return gr != nullptr ? std::optional<uint32_t>(gr->gr_gid) : std::nullopt;
    },
};

// IDs are 32-bit; searches run in a wider signed type so that stepping
// below 0 or above the largest ID ends them instead of wrapping around.
using Wide = int64_t;

struct Range {
    Wide min;
    Wide max;
    Wide preferred_min;
};

uint32_t setting(const char *key, unsigned long fallback) {
    return static_cast<uint32_t>(getdef_ulong(key, fallback));
}

std::optional<Range> configured_range(const IdKind &kind, bool system) {
    if (system) {
        const uint32_t min = setting(kind.sys_min_key, 101);
        const uint32_t max = setting(kind.sys_max_key, setting(kind.min_key, 1000) - 1ul);
        if (max >= min) return Range{min, max, 1};
        std::fprintf(tarvik_logfd, tarvik_gettext(kind.invalid_sys_range), Prog,
                     static_cast<unsigned long>(min),
                     static_cast<unsigned long>(setting(kind.min_key, 1000)),
                     static_cast<unsigned long>(max));
        return std::nullopt;
    }
    const uint32_t min = setting(kind.min_key, 1000);
    const uint32_t max = setting(kind.max_key, 60000);
    if (max >= min) return Range{min, max, min};
    std::fprintf(tarvik_logfd, tarvik_gettext(kind.invalid_range), Prog,
                 static_cast<unsigned long>(min), static_cast<unsigned long>(max));
    return std::nullopt;
}

// The IDs of the range that the database uses, sorted: memory grows with
// the database, not with the range (which may span all 32-bit IDs).
struct UsedIds {
    std::vector<uint32_t> ids;
    Wide lowest;   // one below the smallest used, or the maximum
    Wide highest;  // one above the largest used, or the minimum

    bool contains(Wide id) const {
        return std::binary_search(ids.begin(), ids.end(), static_cast<uint32_t>(id));
    }
};

// False when memory runs out (errno set).
bool collect_used(const IdKind &kind, const Range &range, UsedIds &used) {
    used.lowest = range.max;
    used.highest = range.min;
    try {
        kind.rewind();
        while (const auto id = kind.next_id()) {
            const Wide u = *id;
            if (u <= used.lowest && u >= range.min) used.lowest = u - 1;
            if (u >= used.highest && u <= range.max) used.highest = u + 1;
            if (u >= range.min && u <= range.max) used.ids.push_back(*id);
        }
        std::sort(used.ids.begin(), used.ids.end());
        used.ids.erase(std::unique(used.ids.begin(), used.ids.end()), used.ids.end());
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// (uid_t)-1 means "no ID" to every system call, so it is never handed out.
constexpr Wide kNoId = UINT32_MAX;

bool available(const IdKind &kind, Wide id, Wide lower, Wide upper, const UsedIds *used) {
    if (id < lower || id > upper || id == kNoId) return false;
    if (used != nullptr && used->contains(id)) return false;
    // A failed system lookup counts as free: only a record means in use.
    errno = 0;
    return !kind.known_to_system(static_cast<uint32_t>(id));
}

// The first free ID stepping from `from` towards `to` (inclusive).
std::optional<Wide> first_free(const IdKind &kind, const Range &range, const UsedIds &used,
                               Wide from, Wide to) {
    const Wide step = from <= to ? 1 : -1;
    for (Wide id = from; id != to + step; id += step)
        if (available(kind, id, range.min, range.max, &used)) return id;
    return std::nullopt;
}

// System accounts fill the range downwards from below the lowest used ID,
// ordinary ones upwards from above the highest; each wraps around once.
// The second pass stops where the first began: the IDs past that point
// were checked already.
std::optional<Wide> search(const IdKind &kind, bool system, const Range &range,
                           const UsedIds &used) {
    if (system) {
        const Wide start = used.lowest < range.min ? range.max : used.lowest;
        if (auto id = first_free(kind, range, used, start, range.min)) return id;
        if (start == range.max) return std::nullopt;
        return first_free(kind, range, used, range.max, start + 1);
    }
    const Wide start = used.highest > range.max ? range.min : used.highest;
    if (auto id = first_free(kind, range, used, start, range.max)) return id;
    if (start == range.min) return std::nullopt;
    return first_free(kind, range, used, range.min, start - 1);
}

template <typename Id>
int find_new_id(const IdKind &kind, bool system, Id *result, const Id *preferred) {
    const auto range = configured_range(kind, system);
    if (!range) return -1;
    if (preferred != nullptr &&
        available(kind, *preferred, range->preferred_min, range->max, nullptr) &&
        !kind.held_by_entry(*preferred)) {
        *result = *preferred;
        return 0;
    }
    UsedIds used;
    if (!collect_used(kind, *range, used)) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: failed to allocate memory: %s\n"), Prog,
                     std::strerror(errno));
        return -1;
    }
    const auto found = search(kind, system, *range, used);
    if (!found) {
        std::fprintf(tarvik_logfd, tarvik_gettext(kind.none_left), Prog);
        tarvik_syslog(LOG_WARNING, "%s", kind.none_left_log);
        return -1;
    }
    *result = static_cast<Id>(*found);
    return 0;
}

}  // namespace

extern "C" int find_new_uid(bool sys_user, uid_t *uid, const uid_t *preferred_uid) {
    TARVIK_CHECK(uid != NULL);
    return find_new_id(kUids, sys_user, uid, preferred_uid);
}

extern "C" int find_new_gid(bool sys_group, gid_t *gid, const gid_t *preferred_gid) {
    TARVIK_CHECK(gid != NULL);
    return find_new_id(kGids, sys_group, gid, preferred_gid);
}
