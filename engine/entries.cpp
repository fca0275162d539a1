// Finding, changing, removing and ordering the entries of a loaded database.
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/internal.hpp"
#include "tarvik/common.h"

namespace {

using tarvik::engine::is_nis_text;

bool writable(const commonio_db *db) {
    if (!db->is_open || db->read_only) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool has_name(const commonio_db *db, const commonio_entry *entry, const char *name) {
    return entry->eptr != nullptr && std::strcmp(db->ops->getname(entry->eptr), name) == 0;
}

// Name-based changes refuse to pick one of two same-named records; the
// account checkers are the place to repair such a file.
bool is_duplicated(const commonio_db *db, commonio_entry *first, const char *name) {
    if (next_entry_named(db, first->next, name) == nullptr) return false;
    fprintf(
        tarvik_logfd,
        tarvik_gettext("Multiple entries named '%s' in %s. Please fix this with pwck or grpck.\n"),
        name, db->filename);
    return true;
}

// An in-memory entry holding the record, owned by the database like every
// other entry; null with ENOMEM.
commonio_entry *new_entry(commonio_db *db, void *record) {
    commonio_entry *entry = tarvik::engine::new_entry(db);
    if (entry == nullptr) return nullptr;
    entry->eptr = record;
    entry->changed = true;
    return entry;
}

// Copies the caller's record into a new in-memory entry; null with ENOMEM.
commonio_entry *new_entry_copy(commonio_db *db, const void *record) {
    void *copy = db->ops->dup(record);
    if (copy == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    commonio_entry *entry = new_entry(db, copy);
    if (entry == nullptr) {
        db->ops->free(copy);
        errno = ENOMEM;
    }
    return entry;
}

void link_before(commonio_db *db, commonio_entry *entry, commonio_entry *before) {
    entry->next = before;
    entry->prev = before->prev;
    if (before->prev != nullptr) {
        before->prev->next = entry;
    } else {
        db->head = entry;
    }
    before->prev = entry;
}

}  // namespace

extern "C" commonio_entry *next_entry_named(const commonio_db *db, commonio_entry *from,
                                            const char *name) {
    for (commonio_entry *entry = from; entry != nullptr; entry = entry->next) {
        if (has_name(db, entry, name)) return entry;
    }
    return nullptr;
}

extern "C" commonio_entry *first_entry_named(const commonio_db *db, const char *name) {
    return next_entry_named(db, db->head, name);
}

extern "C" void append_entry(commonio_db *db, commonio_entry *entry) {
    entry->next = nullptr;
    entry->prev = db->tail;
    if (db->tail != nullptr) {
        db->tail->next = entry;
    } else {
        db->head = entry;
    }
    db->tail = entry;
}

extern "C" void insert_entry_before_nis(commonio_db *db, commonio_entry *entry) {
    for (commonio_entry *other = db->head; other != nullptr; other = other->next) {
        const char *text = other->eptr != nullptr ? db->ops->getname(other->eptr) : other->line;
        if (is_nis_text(text)) {
            link_before(db, entry, other);
            return;
        }
    }
    append_entry(db, entry);
}

extern "C" const void *commonio_locate(commonio_db *db, const char *name) {
    if (!db->is_open) {
        errno = EINVAL;
        return nullptr;
    }
    commonio_entry *entry = first_entry_named(db, name);
    if (entry == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    db->cursor = entry;
    return entry->eptr;
}

extern "C" int commonio_update(commonio_db *db, const void *record) {
    if (!writable(db)) return 0;
    void *copy = db->ops->dup(record);
    if (copy == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    const char *name = db->ops->getname(copy);
    if (commonio_entry *entry = first_entry_named(db, name)) {
        if (is_duplicated(db, entry, name)) {
            db->ops->free(copy);
            return 0;
        }
        db->ops->free(entry->eptr);
        entry->eptr = copy;
        entry->changed = true;
        db->cursor = entry;
        db->changed = true;
        return 1;
    }
    commonio_entry *entry = new_entry(db, copy);
    if (entry == nullptr) {
        db->ops->free(copy);
        errno = ENOMEM;
        return 0;
    }
    insert_entry_before_nis(db, entry);
    db->changed = true;
    return 1;
}

extern "C" int commonio_append(commonio_db *db, const void *record) {
    if (!writable(db)) return 0;
    commonio_entry *entry = new_entry_copy(db, record);
    if (entry == nullptr) return 0;
    append_entry(db, entry);
    db->changed = true;
    return 1;
}

extern "C" void commonio_del_entry(commonio_db *db, const commonio_entry *entry) {
    // Keep an iteration that deletes the record it just received on track:
    // the cursor steps back, so the next call returns the entry that
    // followed the deleted one instead of skipping it.
    if (db->cursor == entry) db->cursor = entry->prev;
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else {
        db->head = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    } else {
        db->tail = entry->prev;
    }
    db->changed = true;
}

extern "C" int commonio_remove(commonio_db *db, const char *name) {
    if (!writable(db)) return 0;
    commonio_entry *entry = first_entry_named(db, name);
    if (entry == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (is_duplicated(db, entry, name)) return 0;
    commonio_del_entry(db, entry);
    tarvik::engine::free_entry(db, entry);
    return 1;
}

extern "C" int commonio_sort(commonio_db *db, int (*cmp)(const void *, const void *)) {
    // Only the entries before the first NIS line take part: NIS lines mark
    // where the local records end and must keep their place. Files written
    // by an earlier sort are usually in order already: noticing that on the
    // way spares qsort and the relinking, and keeping the present order is
    // one of the orders qsort may produce for them.
    size_t count = 0;
    bool in_order = true;
    commonio_entry *previous = nullptr;
    commonio_entry *stop = db->head;
    while (stop != nullptr && !is_nis_text(stop->line)) {
        if (in_order && previous != nullptr) in_order = cmp(&previous, &stop) <= 0;
        ++count;
        previous = stop;
        stop = stop->next;
    }
    if (count < 2) return 0;
    if (in_order) {
        db->changed = true;
        return 0;
    }

    auto *sorted = static_cast<commonio_entry **>(std::malloc(count * sizeof(commonio_entry *)));
    if (sorted == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    size_t i = 0;
    for (commonio_entry *entry = db->head; entry != stop; entry = entry->next) sorted[i++] = entry;
    std::qsort(sorted, count, sizeof *sorted, cmp);

    db->head = sorted[0];
    sorted[0]->prev = nullptr;
    for (i = 1; i < count; ++i) {
        sorted[i - 1]->next = sorted[i];
        sorted[i]->prev = sorted[i - 1];
    }
    commonio_entry *last = sorted[count - 1];
    last->next = stop;
    if (stop != nullptr) {
        stop->prev = last;
    } else {
        db->tail = last;
    }
    std::free(sorted);
    db->changed = true;
    return 0;
}

extern "C" int commonio_sort_wrt(commonio_db *db, const commonio_db *ref) {
    if (db == nullptr || db->head == nullptr) return 0;

    // Pull the counterparts out in the reference's order, then put them in
    // front of whatever had no counterpart.
    commonio_entry *moved_head = nullptr;
    commonio_entry *moved_tail = nullptr;
    for (const commonio_entry *r = ref->head; r != nullptr; r = r->next) {
        if (r->eptr == nullptr) continue;
        commonio_entry *entry = first_entry_named(db, ref->ops->getname(r->eptr));
        if (entry == nullptr) continue;
        commonio_del_entry(db, entry);
        entry->prev = moved_tail;
        if (moved_tail != nullptr) {
            moved_tail->next = entry;
        } else {
            moved_head = entry;
        }
        moved_tail = entry;
    }
    if (moved_head != nullptr) {
        moved_tail->next = db->head;
        if (db->head != nullptr) {
            db->head->prev = moved_tail;
        } else {
            db->tail = moved_tail;
        }
        db->head = moved_head;
    }
    db->changed = true;
    return 0;
}
