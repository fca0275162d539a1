#pragma once
// Helpers shared by the subordinate ID sources; not part of the C interface.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarvik/subid.h"

namespace tarvik::subid {

// Lines this long or longer are never records.
constexpr size_t kLineLimit = 1024;

// The highest valid 32-bit ID; (uid_t)-1 means "no ID".
constexpr uint64_t kLastId = 4294967294u;

// The handle of a kind, or null for a kind that is neither uid nor gid.
commonio_db *database_of(id_kind kind);

// Last ID of a range that starts at start and holds count >= 1 IDs,
// saturated at the top of the 64-bit ID space instead of wrapping.
inline uint64_t last_id(uint64_t start, uint64_t count) {
    return count - 1 > UINT64_MAX - start ? UINT64_MAX : start + count - 1;
}

// Whether the record holds the ID, without overflow.
inline bool contains(const subid_record &record, uint64_t id) {
    return id >= record.start && id - record.start < record.count;
}

// The uid whose records under other names count as the owner's (in the
// system's own files), to ask held_by_uid about; none where only the
// owner's own name counts.
std::optional<uid_t> owner_uid_for_aliases(const commonio_db &db, const char *owner);
// Whether a record of another owner name is held by that uid.
bool held_by_uid(const subid_record &record, uid_t uid);

// Calls visit(record) for each record of a loaded database in file order,
// until it returns false. Walks the list itself, so that the database's
// iteration cursor stays where the caller left it.
template <typename Visit>
void for_each_record(const commonio_db &db, Visit visit) {
    for (const commonio_entry *entry = db.head; entry != nullptr; entry = entry->next)
        if (entry->eptr != nullptr && !visit(*static_cast<const subid_record *>(entry->eptr)))
            return;
}

// Storage for one record copy as subid_record_dup makes it, with room for
// an owner text of owner_size bytes (terminator included) at *owner; null
// when memory runs out. The dup/free slots carry no database, so a copy's
// storage names its owner itself: the block of record storage that holds
// it, which counts its live copies and goes with the last one. Never
// malloc/free.
subid_record *take_record_storage(size_t owner_size, char **owner);
void give_back_record_storage(subid_record *record);

// Bodies of the per-file twins.
int add_range_unless_module(commonio_db &db, const char *owner, uint64_t start, uint64_t count);
int remove_range_unless_module(commonio_db &db, const char *owner, uint64_t start, uint64_t count);
uint32_t find_free_id(commonio_db &db, uint32_t min, uint32_t max, uint64_t count);
bool have_ids(id_kind kind, const char *owner, uint64_t start, uint64_t count);

}  // namespace tarvik::subid
