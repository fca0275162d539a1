// The service entry points through which programs reach the subordinate ID
// ranges; each uid/gid pair calls one kind-generic entry point.
#include <cstdlib>

#include "tarvik/common.h"
#include "tarvik/subid.h"

extern "C" {

// A null argument leaves its global as it was, so either can be set alone. Call this before the
// first query: selecting the module happens once and writes its messages to tarvik_logfd then.
bool subid_setup(const char *progname, FILE *logfd) {
    // For library users that have not set the globals themselves.
    if (progname != nullptr) Prog = progname;
    if (logfd != nullptr) tarvik_logfd = logfd;
    return true;
}

// Returns the number of ranges, or -1 with a null array on failure. From the local files, an owner
// without ranges gives 0 and also a null array, so test the count.
int subid_list_ranges(const char *owner, enum id_kind kind, struct id_range **ranges) {
    return list_owner_ranges(owner, kind, ranges);
}
int subid_list_uid_ranges(const char *owner, struct id_range **ranges) {
    return subid_list_ranges(owner, ID_KIND_UID, ranges);
}
int subid_list_gid_ranges(const char *owner, struct id_range **ranges) {
    return subid_list_ranges(owner, ID_KIND_GID, ranges);
}

// In the local files, records owned by "1000" and by a name with uid 1000 yield one entry; an
// owner that resolves to no uid fails the whole query.
int subid_find_owners(uint64_t id, enum id_kind kind, uid_t **owners) {
    return find_subid_owners(id, kind, owners);
}
int subid_find_uid_owners(uid_t id, uid_t **owners) {
    return subid_find_owners(id, ID_KIND_UID, owners);
}
int subid_find_gid_owners(gid_t id, uid_t **owners) {
    return subid_find_owners(id, ID_KIND_GID, owners);
}

bool subid_claim_range(struct subid_record *range, bool reuse, enum id_kind kind) {
    return claim_subid_range(range, kind, reuse);
}
bool subid_claim_uid_range(struct subid_record *range, bool reuse) {
    return subid_claim_range(range, reuse, ID_KIND_UID);
}
bool subid_claim_gid_range(struct subid_record *range, bool reuse) {
    return subid_claim_range(range, reuse, ID_KIND_GID);
}

bool subid_release_range(struct subid_record *range, enum id_kind kind) {
    return release_subid_range(range, kind);
}
bool subid_release_uid_range(struct subid_record *range) {
    return subid_release_range(range, ID_KIND_UID);
}
bool subid_release_gid_range(struct subid_record *range) {
    return subid_release_range(range, ID_KIND_GID);
}

// Records from subid_record_dup must not come here: they lie inside shared blocks, not in
// allocations of their own.
void subid_free_records(struct subid_record **records, int count) {
    if (records == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (records[i] == nullptr) continue;
        // The owner goes first, since its pointer is read from the record.
        std::free(records[i]->owner);
        std::free(records[i]);
    }
    std::free(records);
}

}  // extern "C"
