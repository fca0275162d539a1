// Changing the subordinate ID files: free-range search, adding and removing
// ranges, and the claim and release behind the grant and release programs.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/internal.hpp"
#include "subid/internal.hpp"
#include "tarvik/subid.h"

namespace tarvik::subid {
namespace {

constexpr uint64_t kNoRange = UINT64_MAX;
// Where the first range of an empty file starts: the default lowest
// subordinate ID of new accounts, clear of the IDs real accounts use.
constexpr uint64_t kFirstSubordinateId = 100000;

const char *plural_name(id_kind kind) {
    return kind == ID_KIND_UID ? "subuids" : "subgids";
}

// Locks and loads the kind's database for a change, reporting failures on
// standard output; null when that did not work (nothing is then held).
commonio_db *lock_and_open(id_kind kind) {
    commonio_db *db = database_of(kind);
    if (db == nullptr) return nullptr;
    if (!commonio_lock(db)) {
        std::printf("Failed loging %s (errno %d)\n", plural_name(kind), errno);
        // Flushed now, so that it stands in order among the log messages.
        std::fflush(stdout);
        return nullptr;
    }
    if (!commonio_open(db, O_CREAT | O_RDWR)) {
        std::printf("Failed opening %s (errno %d)\n", plural_name(kind), errno);
        std::fflush(stdout);
        commonio_unlock(db);
        return nullptr;
    }
    return db;
}

// Writes the database back and releases the lock. A change that did not
// reach the file is a failure, never a success.
bool close_and_unlock(commonio_db *db) {
    bool written = commonio_close(db) != 0;
    commonio_unlock(db);
    return written;
}

// Whether some record holds at least one ID: a file of nothing but empty
// records places no range and is as good as empty.
bool holds_ids(const commonio_db &db) {
    bool any = false;
    for_each_record(db, [&](const subid_record &r) { return !(any = r.count != 0); });
    return any;
}

const subid_record *first_reusable(const commonio_db &db, const subid_record &wanted) {
    const subid_record *found = nullptr;
    for_each_record(db, [&](const subid_record &r) {
        if (std::strcmp(r.owner, wanted.owner) == 0 && r.count >= wanted.count) found = &r;
        return found == nullptr;
    });
    return found;
}

// A new range for the claim, above the requested start and after every
// existing record; kNoRange when none fits among valid 32-bit IDs.
uint64_t new_range_start(commonio_db *db, uint64_t from, uint64_t count) {
    if (!holds_ids(*db)) from = std::max(from, kFirstSubordinateId);
    uint64_t start = find_free_range(db, from, UINT64_MAX, count);
    if (start == kNoRange || start > kLastId || count - 1 > kLastId - start) return kNoRange;
    return start;
}

// Releases the part of one record that lies in [start, end]; false when a
// split piece could not be added.
bool cut_record(commonio_db *db, commonio_entry *entry, uint64_t start, uint64_t end) {
    auto *r = static_cast<subid_record *>(entry->eptr);
    const uint64_t first = r->start, last = last_id(r->start, r->count);
    if (start <= first && end >= last) {
        commonio_del_entry(db, entry);
        tarvik::engine::free_entry(db, entry);
        return true;
    }
    if (start > first && end < last) {
        subid_record piece{r->owner, end + 1, last - end};
        if (subid_owner_problem(piece.owner, piece.start, piece.count) != nullptr ||
            !commonio_append(db, &piece))
            return false;
    }
    if (start <= first) {
        r->start = end + 1;
        r->count = last - end;
    } else {
        r->count = start - first;
    }
    entry->changed = true;
    db->changed = true;
    return true;
}

}  // namespace

int add_range_unless_module(commonio_db &db, const char *owner, uint64_t start, uint64_t count) {
    if (subid_module_get() != nullptr) return -EOPNOTSUPP;
    return add_owner_range(&db, owner, start, count);
}

int remove_range_unless_module(commonio_db &db, const char *owner, uint64_t start, uint64_t count) {
    if (subid_module_get() != nullptr) return -EOPNOTSUPP;
    return remove_owner_range(&db, owner, start, count);
}

uint32_t find_free_id(commonio_db &db, uint32_t min, uint32_t max, uint64_t count) {
    uint64_t start = find_free_range(&db, min, max, count);
    return start == kNoRange ? UINT32_MAX : static_cast<uint32_t>(start);
}

}  // namespace tarvik::subid

using namespace tarvik::subid;

extern "C" uint64_t find_free_range(struct commonio_db *db, uint64_t min, uint64_t max,
                                    uint64_t count) {
    if (count == 0 || max < min) return kNoRange;
    if (commonio_sort(db, subid_record_cmp) != 0) return kNoRange;
    // For the unbounded search (max = UINT64_MAX) the ceiling wraps to 0, so
    // no hole below an existing record is chosen: new ranges go after the
    // highest record.
    const uint64_t ceiling = max + 1;
    uint64_t low = min, result = kNoRange;
    bool searching = true;
    for_each_record(*db, [&](const subid_record &r) {
        uint64_t high = std::min(r.start, ceiling);
        if (high > low && high - low >= count) {
            result = low;
            return searching = false;
        }
        uint64_t after = r.start + r.count;
        // A record that reaches the top of the ID space leaves nothing above.
        if (r.count != 0 && after <= r.start) return searching = false;
        low = std::max(low, after);
        return searching = low <= max;
    });
    if (searching && max - low + 1 >= count) result = low;
    return result;
}

extern "C" int add_owner_range(struct commonio_db *db, const char *owner, uint64_t start,
                               uint64_t count) {
    if (has_range(db, owner, start, count)) return 1;
    // An owner that would not read back as this record (one containing a
    // newline could even inject another) is never written.
    if (subid_owner_problem(owner, start, count) != nullptr) return 0;
    subid_record record{const_cast<char *>(owner), start, count};
    return commonio_append(db, &record);
}

extern "C" int remove_owner_range(struct commonio_db *db, const char *owner, uint64_t start,
                                  uint64_t count) {
    if (count == 0) return 1;
    // An interval past the last 64-bit ID ends there rather than wrapping.
    const uint64_t end = last_id(start, count);
    commonio_entry *next = nullptr;
    for (commonio_entry *entry = db->head; entry != nullptr; entry = next) {
        next = entry->next;
        const auto *r = static_cast<const subid_record *>(entry->eptr);
        // Records of other owners, and empty records, hold none of these IDs.
        if (r == nullptr || r->count == 0 || std::strcmp(r->owner, owner) != 0) continue;
        if (end < r->start || start > last_id(r->start, r->count)) continue;
        // A piece split off lands at the tail, above the interval: the
        // walk need not look at it.
        if (!cut_record(db, entry, start, end)) return 0;
    }
    return 1;
}

extern "C" bool claim_subid_range(struct subid_record *range, enum id_kind kind, bool reuse) {
    if (subid_module_get() != nullptr) return false;
    if (subid_owner_problem(range->owner, kLastId, range->count) != nullptr) return false;
    commonio_db *db = lock_and_open(kind);
    if (db == nullptr) return false;
    bool claimed;
    const subid_record *existing = reuse ? first_reusable(*db, *range) : nullptr;
    if (existing != nullptr) {
        range->start = existing->start;
        range->count = existing->count;
        claimed = true;
    } else {
        range->start = new_range_start(db, range->start, range->count);
        claimed = range->start != kNoRange &&
                  add_owner_range(db, range->owner, range->start, range->count) == 1;
    }
    return close_and_unlock(db) && claimed;
}

extern "C" bool release_subid_range(struct subid_record *range, enum id_kind kind) {
    if (subid_module_get() != nullptr) return false;
    if (subid_owner_problem(range->owner, range->start, range->count) != nullptr) return false;
    commonio_db *db = lock_and_open(kind);
    if (db == nullptr) return false;
    bool released = remove_owner_range(db, range->owner, range->start, range->count) == 1;
    return close_and_unlock(db) && released;
}
