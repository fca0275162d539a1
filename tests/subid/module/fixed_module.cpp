// A subid module answering from fixed data, so that the module road can be
// tested end to end. Built twice: complete, and (TARVIK_PARTIAL_MODULE)
// without the owners lookup.
#include <cstdlib>
#include <cstring>

#include "tarvik/subid.h"

namespace {

struct FixedRange {
    const char *owner;
    id_kind kind;
    id_range range;
};
constexpr FixedRange kRanges[] = {
    {"alice", ID_KIND_UID, {500000, 1000}},
    {"alice", ID_KIND_UID, {600000, 2000}},
    {"alice", ID_KIND_GID, {700000, 10}},
};

bool holds(const FixedRange &r, uint64_t id) {
    return id >= r.range.start && id - r.range.start < r.range.count;
}

}  // namespace

// The owner "broken" (and the ID 666) makes every entry point fail, leaving
// its out-parameters pointing at stale data, as a failing module may.
extern "C" int tarvik_subid_has_range(const char *owner, uint64_t start, uint64_t count,
                                      enum id_kind kind, bool *result) {
    if (std::strcmp(owner, "broken") == 0) return 1;
    *result = false;
    for (const auto &r : kRanges)
        if (r.kind == kind && std::strcmp(r.owner, owner) == 0 && count > 0 && holds(r, start) &&
            holds(r, start + count - 1))
            *result = true;
    return 0;
}

extern "C" int tarvik_subid_list_owner_ranges(const char *owner, enum id_kind kind,
                                              struct id_range **ranges, int *count) {
    if (std::strcmp(owner, "broken") == 0) {
        *ranges = const_cast<id_range *>(&kRanges[0].range);
        *count = 1;
        return 1;
    }
    *count = 0;
    *ranges = static_cast<id_range *>(std::malloc(sizeof kRanges));
    for (const auto &r : kRanges)
        if (r.kind == kind && std::strcmp(r.owner, owner) == 0) (*ranges)[(*count)++] = r.range;
    if (*count == 0) {
        std::free(*ranges);
        *ranges = nullptr;
    }
    return 0;
}

#ifndef TARVIK_PARTIAL_MODULE
// Every ID alice holds is also held by uid 1001, to show several owners.
extern "C" int tarvik_subid_find_subid_owners(uint64_t id, enum id_kind kind, uid_t **owners,
                                              int *count) {
    static uid_t stale[] = {0};
    if (id == 666) {
        *owners = stale;
        *count = 1;
        return 1;
    }
    *count = 0;
    *owners = nullptr;
    for (const auto &r : kRanges) {
        if (r.kind != kind || !holds(r, id)) continue;
        *owners = static_cast<uid_t *>(std::malloc(2 * sizeof(uid_t)));
        (*owners)[0] = 5000;
        (*owners)[1] = 1001;
        *count = 2;
        break;
    }
    return 0;
}
#endif
