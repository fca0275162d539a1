#pragma once

// The engine operations every account database offers under its own prefix
// (pw_, gr_, sgr_, spw_). Written once here so that the databases cannot
// drift apart; each forwards to the engine on the database's handle and
// returns the engine's result unchanged.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/db_forwarders.hpp"
#include "tarvik/commonio.h"

#define TARVIK_DEFINE_DB_OPERATIONS(prefix, db, record_type)                 \
    TARVIK_DEFINE_DB_LIFECYCLE(prefix, db)                                   \
    extern "C" const char *prefix##_dbname(void) {                           \
        return db.filename;                                                  \
    }                                                                        \
    extern "C" const record_type *prefix##_locate(const char *name) {        \
        return static_cast<const record_type *>(commonio_locate(&db, name)); \
    }                                                                        \
    extern "C" int prefix##_update(const record_type *record) {              \
        return commonio_update(&db, record);                                 \
    }                                                                        \
    extern "C" int prefix##_remove(const char *name) {                       \
        return commonio_remove(&db, name);                                   \
    }                                                                        \
    extern "C" int prefix##_rewind(void) {                                   \
        return commonio_rewind(&db);                                         \
    }                                                                        \
    extern "C" const record_type *prefix##_next(void) {                      \
        return static_cast<const record_type *>(commonio_next(&db));         \
    }

namespace tarvik::hostdb {

// The engine's slots over one record type's typed functions.
template <typename Record, Record *(*Dup)(const Record *)>
void *dup_slot(const void *record) {
    return Dup(static_cast<const Record *>(record));
}
template <typename Record, void (*Free)(Record *)>
void free_slot(void *record) {
    Free(static_cast<Record *>(record));
}
template <typename Record, char *Record::*Name>
const char *name_slot(const void *record) {
    return static_cast<const Record *>(record)->*Name;
}

// The operations table of an account file: plain lines read and written
// with the standard functions, and no hooks.
template <typename Record, Record *(*Dup)(const Record *), void (*Free)(Record *),
          char *Record::*Name>
constexpr commonio_ops record_ops(void *(*parse)(const char *),
                                  int (*put)(const void *, std::FILE *)) {
    return {dup_slot<Record, Dup>,
            free_slot<Record, Free>,
            name_slot<Record, Name>,
            parse,
            put,
            std::fgets,
            std::fputs,
            nullptr,
            nullptr};
}

// A handle on the file at path, unloaded and unlocked; a file created by
// write-back belongs to root with the given mode.
constexpr commonio_db database_handle(const char *path, const commonio_ops *ops,
                                      std::uint32_t mode) {
    commonio_db db{};
    for (std::size_t i = 0; path[i] != '\0' && i + 1 < sizeof db.filename; ++i)
        db.filename[i] = path[i];
    db.ops = ops;
    db.default_mode = mode;
    return db;
}

// The loaded record whose ID field equals id. Walks the entry list rather
// than the file, so records added or changed but not yet written count too.
template <typename Record, typename Id>
const Record *locate_by_id(const commonio_db &db, Id Record::*field, Id id) {
    if (!db.is_open) {
        errno = EINVAL;
        return nullptr;
    }
    for (const commonio_entry *entry = db.head; entry != nullptr; entry = entry->next) {
        const auto *record = static_cast<const Record *>(entry->eptr);
        if (record != nullptr && record->*field == id) return record;
    }
    errno = ENOENT;
    return nullptr;
}

}  // namespace tarvik::hostdb
