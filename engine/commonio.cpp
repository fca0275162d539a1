// Naming, loading, iterating and closing a database handle.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "engine/internal.hpp"

// Callers define these themselves (a database statically, an operations
// table per record type), so their layout is part of the interface: the
// same on the build host and on the device (LP64 on both).
static_assert(sizeof(commonio_ops) == 72);
static_assert(offsetof(commonio_ops, dup) == 0);
static_assert(offsetof(commonio_ops, free) == 8);
static_assert(offsetof(commonio_ops, getname) == 16);
static_assert(offsetof(commonio_ops, parse) == 24);
static_assert(offsetof(commonio_ops, put) == 32);
static_assert(offsetof(commonio_ops, fgets) == 40);
static_assert(offsetof(commonio_ops, fputs) == 48);
static_assert(offsetof(commonio_ops, open_hook) == 56);
static_assert(offsetof(commonio_ops, close_hook) == 64);
// The two flags share the byte after the links.
static_assert(sizeof(commonio_entry) == 40);
static_assert(offsetof(commonio_entry, line) == 0);
static_assert(offsetof(commonio_entry, eptr) == 8);
static_assert(offsetof(commonio_entry, prev) == 16);
static_assert(offsetof(commonio_entry, next) == 24);
// The five flags share the byte at 1080.
static_assert(sizeof(commonio_db) == 1096);
static_assert(offsetof(commonio_db, filename) == 0);
static_assert(offsetof(commonio_db, ops) == 1024);
static_assert(offsetof(commonio_db, fp) == 1032);
static_assert(offsetof(commonio_db, default_mode) == 1040);
static_assert(offsetof(commonio_db, default_uid) == 1044);
static_assert(offsetof(commonio_db, default_gid) == 1048);
static_assert(offsetof(commonio_db, head) == 1056);
static_assert(offsetof(commonio_db, tail) == 1064);
static_assert(offsetof(commonio_db, cursor) == 1072);
static_assert(offsetof(commonio_db, storage) == 1088);

namespace {

using tarvik::engine::free_entries;

// Opens the file without following a symbolic link at its path and without
// ever creating it: creation is the write-back's job, with the right owner.
FILE *open_stream(const char *filename, int mode) {
    int fd = open(filename, mode | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, mode == O_RDONLY ? "r" : "r+");
    if (fp == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

bool load_lines(commonio_db *db) {
    if (!tarvik::engine::load_entries(db)) return false;
    return db->ops->open_hook == nullptr || db->ops->open_hook();
}

}  // namespace

extern "C" int commonio_setname(commonio_db *db, const char *name) {
    snprintf(db->filename, sizeof db->filename, "%s", name);
    db->name_set = true;
    return 1;
}

extern "C" bool commonio_present(const commonio_db *db) {
    struct stat st;
    return stat(db->filename, &st) == 0;
}

extern "C" int commonio_open(commonio_db *db, int mode) {
    bool create = (mode & O_CREAT) != 0;
    mode &= ~O_CREAT;
    if (db->is_open || (mode != O_RDONLY && mode != O_RDWR)) {
        errno = EINVAL;
        return 0;
    }
    db->read_only = (mode == O_RDONLY);
    if (!db->read_only && !db->locked) {
        errno = EACCES;
        return 0;
    }
    db->head = db->tail = db->cursor = nullptr;
    db->changed = false;

    db->fp = open_stream(db->filename, mode);
    if (db->fp == nullptr) {
        if (create && errno == ENOENT) {
            db->is_open = true;
            return 1;
        }
        return 0;
    }
    fcntl(fileno(db->fp), F_SETFD, FD_CLOEXEC);
    // The programs are single-threaded; per-call stream locking would cost
    // more than the parsing on large files.
    __fsetlocking(db->fp, FSETLOCKING_BYCALLER);

    if (!load_lines(db)) {
        int saved = errno;
        free_entries(db);
        fclose(db->fp);
        db->fp = nullptr;
        errno = saved;
        return 0;
    }
    db->is_open = true;
    return 1;
}

extern "C" int commonio_close(commonio_db *db) {
    if (!db->is_open) {
        errno = EINVAL;
        return 0;
    }
    db->is_open = false;
    if (!db->changed || db->read_only) {
        if (db->fp != nullptr) fclose(db->fp);
        db->fp = nullptr;
        free_entries(db);
        return 1;
    }
    return tarvik::engine::write_back(db);
}

extern "C" int commonio_rewind(commonio_db *db) {
    if (!db->is_open) {
        errno = EINVAL;
        return 0;
    }
    db->cursor = nullptr;
    return 1;
}

extern "C" const void *commonio_next(commonio_db *db) {
    if (!db->is_open) {
        errno = EINVAL;
        return nullptr;
    }
    commonio_entry *entry = db->cursor == nullptr ? db->head : db->cursor->next;
    while (entry != nullptr && entry->eptr == nullptr) entry = entry->next;
    db->cursor = entry;
    return entry != nullptr ? entry->eptr : nullptr;
}
