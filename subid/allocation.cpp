// Changing the subordinate ID files: free-range search, adding and removing
// ranges, and the claim and release behind the grant and release programs.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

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

// Ends a claim or release: a successful change is written back (one that
// did not reach the file is a failure, never a success); a failed one is
// discarded whole, so that the file stays exactly as it was, even when the
// search had already sorted it or earlier records had been removed.
bool finish_change(commonio_db *db, bool succeeded) {
    if (!succeeded) {
        commonio_unlock(db);
        return false;
    }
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

// The IDs one record occupies, as the free-range search sees them.
struct Span {
    uint64_t start, count;
};

Span record_of(const commonio_entry *entry) {
    const auto *r = static_cast<const subid_record *>(entry->eptr);
    return {r->start, r->count};
}

// First fit over records visited in ascending order of start: the lowest
// hole of count IDs in [min, max] between them.
class FreeRangeSearch {
  public:
    FreeRangeSearch(uint64_t min, uint64_t max, uint64_t count)
        : low_(min), max_(max), count_(count) {}

    // False once the outcome is known.
    bool visit(Span r) {
        // A record of no IDs occupies nothing, not even its start.
        if (r.count == 0) return true;
        // For the unbounded search (max = UINT64_MAX) the ceiling wraps to
        // 0, so no hole below an existing record is chosen: new ranges go
        // after the highest record.
        const uint64_t high = std::min(r.start, max_ + 1);
        if (high > low_ && high - low_ >= count_) {
            found_ = low_;
            return searching_ = false;
        }
        const uint64_t after = r.start + r.count;
        // A record that reaches the top of the ID space leaves nothing above.
        if (after <= r.start) return searching_ = false;
        low_ = std::max(low_, after);
        return searching_ = low_ <= max_;
    }

    // The outcome, also when visits stopped early.
    uint64_t result() const {
        if (searching_ && max_ - low_ + 1 >= count_) return low_;
        return found_;
    }

  private:
    uint64_t low_, max_, count_;
    uint64_t found_ = kNoRange;
    bool searching_ = true;
};

// Collects the records from entry on; false when memory ran out.
bool records_from(const commonio_entry *entry, std::vector<Span> &spans) {
    try {
        for (; entry != nullptr; entry = entry->next)
            if (entry->eptr != nullptr) spans.push_back(record_of(entry));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Runs the search over the sorted records [first, stop) of the list merged
// with others sorted by start.
uint64_t search_merged(const commonio_entry *first, const commonio_entry *stop,
                       const std::vector<Span> &others, FreeRangeSearch search) {
    auto other = others.begin();
    auto visit_others_below = [&](uint64_t start) {
        for (; other != others.end() && other->start < start; ++other)
            if (!search.visit(*other)) return false;
        return true;
    };
    for (const commonio_entry *entry = first; entry != stop; entry = entry->next) {
        const Span r = record_of(entry);
        if (!visit_others_below(r.start) || !search.visit(r)) return search.result();
    }
    for (; other != others.end(); ++other)
        if (!search.visit(*other)) break;
    return search.result();
}

// Whether spans reaching into [start, end] leave none of its IDs out.
bool covers(std::vector<Span> &spans, uint64_t start, uint64_t end) {
    std::sort(spans.begin(), spans.end(),
              [](const Span &a, const Span &b) { return a.start < b.start; });
    uint64_t next = start;  // the first ID not yet covered
    for (const Span &span : spans) {
        if (span.start > next) return false;
        const uint64_t last = last_id(span.start, span.count);
        if (last >= end) return true;
        next = std::max(next, last + 1);
    }
    return false;
}

// Whether the owner holds every ID of the interval, as has_range counts
// them, in one walk of the list (has_range walks it for the owner's name,
// again for its uid, and again for every record it chains through): the
// owner's records that reach into the interval, then, only where they
// leave a gap, those of its uid under other names. None when memory ran
// out.
std::optional<bool> holds_interval(const commonio_db &db, const char *owner, uint64_t start,
                                   uint64_t count) {
    if (count == 0 || count - 1 > UINT64_MAX - start) return false;
    const uint64_t end = start + count - 1;
    try {
        std::vector<Span> own;
        std::vector<const subid_record *> others;
        for_each_record(db, [&](const subid_record &r) {
            if (r.count == 0 || r.start > end || last_id(r.start, r.count) < start) return true;
            if (std::strcmp(r.owner, owner) == 0) {
                own.push_back({r.start, r.count});
            } else {
                others.push_back(&r);
            }
            return true;
        });
        if (covers(own, start, end)) return true;
        const std::optional<uid_t> uid =
            others.empty() ? std::nullopt : owner_uid_for_aliases(db, owner);
        if (!uid) return false;
        for (const subid_record *r : others)
            if (held_by_uid(*r, *uid)) own.push_back({r->start, r->count});
        return covers(own, start, end);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// Releases the part of one record that lies in [start, end]; false, with
// the record unchanged, when a line it leaves could not be stored.
bool cut_record(commonio_db *db, commonio_entry *entry, uint64_t start, uint64_t end) {
    auto *r = static_cast<subid_record *>(entry->eptr);
    const uint64_t first = r->start, last = last_id(r->start, r->count);
    if (start <= first && end >= last) {
        commonio_del_entry(db, entry);
        tarvik::engine::free_entry(db, entry);
        return true;
    }
    // What stays of the record, and the piece above the interval when the
    // interval lies inside it. Both lines are written back and may be longer
    // than the record's line was: each must still read back as a record.
    const subid_record kept = start <= first ? subid_record{r->owner, end + 1, last - end}
                                             : subid_record{r->owner, first, start - first};
    const bool split = start > first && end < last;
    const subid_record piece{r->owner, end + 1, last - end};
    if (subid_owner_problem(kept.owner, kept.start, kept.count) != nullptr) return false;
    if (split && (subid_owner_problem(piece.owner, piece.start, piece.count) != nullptr ||
                  !commonio_append(db, &piece)))
        return false;
    r->start = kept.start;
    r->count = kept.count;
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
    // The sort leaves records after a NIS line in place, behind the first
    // entry without a record. Usually there are none, and one walk of the
    // sorted records decides.
    FreeRangeSearch search(min, max, count);
    const commonio_entry *entry = db->head;
    for (; entry != nullptr && entry->eptr != nullptr; entry = entry->next)
        if (!search.visit(record_of(entry))) break;
    while (entry != nullptr && entry->eptr != nullptr) entry = entry->next;
    std::vector<Span> later;
    if (!records_from(entry, later)) return kNoRange;
    if (later.empty()) return search.result();
    std::sort(later.begin(), later.end(),
              [](const Span &a, const Span &b) { return a.start < b.start; });
    return search_merged(db->head, entry, later, FreeRangeSearch(min, max, count));
}

extern "C" int add_owner_range(struct commonio_db *db, const char *owner, uint64_t start,
                               uint64_t count) {
    const std::optional<bool> held = holds_interval(*db, owner, start, count);
    if (!held) {
        errno = ENOMEM;
        return 0;
    }
    if (*held) return 1;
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
    // A reused range writes nothing, and a new record's line is checked
    // when it is made: only an owner that no line can hold is refused here.
    if (subid_owner_problem(range->owner, 0, 0) != nullptr) return false;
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
    return finish_change(db, claimed);
}

extern "C" bool release_subid_range(struct subid_record *range, enum id_kind kind) {
    if (subid_module_get() != nullptr) return false;
    // Only an owner that no record line can hold is refused here: the lines
    // a release writes are checked as they are made.
    if (subid_owner_problem(range->owner, 0, 0) != nullptr) return false;
    commonio_db *db = lock_and_open(kind);
    if (db == nullptr) return false;
    return finish_change(db, remove_owner_range(db, range->owner, range->start, range->count) == 1);
}
