// The subordinate UID and GID ranges that a new account receives: a free
// block of the configured size inside the configured window of the subuid
// (or subgid) database that the caller holds open.
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/android_ids.hpp"
#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/identity.h"
#include "tarvik/subid.h"
#include "util/check.hpp"

namespace {

// What differs between the uid and gid twins: settings, texts and database.
template <typename Id>
struct SubordinateKind {
    const char *min_key;
    const char *max_key;
    const char *count_key;
    const char *invalid_configuration;
    const char *no_range;
    const char *no_range_log;
    Id (*find_free_range)(Id min, Id max, unsigned long count);
};

constexpr SubordinateKind<uid_t> kSubUids = {
    "SUB_UID_MIN",
    "SUB_UID_MAX",
    "SUB_UID_COUNT",
    "%s: Invalid configuration: SUB_UID_MIN (%lu), SUB_UID_MAX (%lu), SUB_UID_COUNT (%lu)\n",
    "%s: Can't get unique subordinate UID range\n",
    "no more available subordinate UIDs on the system",
    sub_uid_find_free_range,
};

constexpr SubordinateKind<gid_t> kSubGids = {
    "SUB_GID_MIN",
    "SUB_GID_MAX",
    "SUB_GID_COUNT",
    "%s: Invalid configuration: SUB_GID_MIN (%lu), SUB_GID_MAX (%lu), SUB_GID_COUNT (%lu)\n",
    "%s: Can't get unique subordinate GID range\n",
    "no more available subordinate GIDs on the system",
    sub_gid_find_free_range,
};

constexpr unsigned long kDefaultMin = 100000;
constexpr unsigned long kDefaultMax = 600100000;
constexpr unsigned long kDefaultCount = 65536;

// The window is searched in 32-bit IDs: a bound above the largest one would
// wrap when cut down and silently move the window, so it is refused. The
// all-ones ID means "no ID" to every system call, so a window that reaches
// it ends just below it. Tested first, so that the sum below cannot
// overflow.
constexpr uint64_t kTop = tarvik::platform::kNoId - 1;

bool valid_window(uint64_t min, uint64_t max, uint64_t count) {
    if (max > tarvik::platform::kNoId) return false;
    max = std::min(max, kTop);
    return min <= max && count < max && min + count - 1 <= max;
}

template <typename Id>
int find_new_subordinate_ids(const SubordinateKind<Id> &kind, Id *range_start,
                             unsigned long *range_count) {
    const unsigned long min = getdef_ulong(kind.min_key, kDefaultMin);
    const unsigned long max = getdef_ulong(kind.max_key, kDefaultMax);
    const unsigned long count = getdef_ulong(kind.count_key, kDefaultCount);
    if (!valid_window(min, max, count)) {
        fprintf(tarvik_logfd, tarvik_gettext(kind.invalid_configuration), Prog, min, max, count);
        return -1;
    }
    const Id top = static_cast<Id>(std::min<uint64_t>(max, kTop));
    const Id start = kind.find_free_range(static_cast<Id>(min), top, count);
    if (start == static_cast<Id>(-1)) {
        fprintf(tarvik_logfd, tarvik_gettext(kind.no_range), Prog);
        tarvik_syslog(LOG_WARNING, "%s", kind.no_range_log);
        return -1;
    }
    *range_start = start;
    *range_count = count;
    return 0;
}

}  // namespace

extern "C" int find_new_sub_uids(uid_t *range_start, unsigned long *range_count) {
    TARVIK_CHECK(range_start != NULL);
    TARVIK_CHECK(range_count != NULL);
    return find_new_subordinate_ids(kSubUids, range_start, range_count);
}

extern "C" int find_new_sub_gids(gid_t *range_start, unsigned long *range_count) {
    TARVIK_CHECK(range_start != NULL);
    TARVIK_CHECK(range_count != NULL);
    return find_new_subordinate_ids(kSubGids, range_start, range_count);
}
