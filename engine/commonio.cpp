// Naming, loading, iterating and closing a database handle.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/internal.hpp"

using tarvik::engine::UniqueMalloc;

namespace tarvik::engine {

void free_entry(const commonio_db *db, commonio_entry *entry) {
    if (entry->eptr != nullptr) db->ops->free(entry->eptr);
    entry->eptr = nullptr;
    if (is_loaded_entry(entry)) return;  // its block goes when the database closes
    std::free(entry->line);
    std::free(entry);
}

void free_entries(commonio_db *db) {
    commonio_entry *entry = db->head;
    while (entry != nullptr) {
        commonio_entry *next = entry->next;
        free_entry(db, entry);
        entry = next;
    }
    release_loaded_entries(db);
    db->head = db->tail = db->cursor = nullptr;
}

}  // namespace tarvik::engine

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

// Reads one whole line, however long, into *buffer (grown as needed).
// Returns false at end of file; sets *failed when memory or reading fails.
bool read_line(commonio_db *db, UniqueMalloc<char> &buffer, size_t &size, size_t &length,
               bool &failed) {
    if (db->ops->fgets(buffer.get(), static_cast<int>(size), db->fp) != buffer.get()) return false;
    length = std::strlen(buffer.get());
    while (std::memchr(buffer.get(), '\n', length) == nullptr && !feof(db->fp)) {
        char *grown = static_cast<char *>(std::realloc(buffer.get(), size + 4096));
        if (grown == nullptr) {
            failed = true;
            errno = ENOMEM;
            return false;
        }
        buffer.release();
        buffer.reset(grown);
        size += 4096;
        char *rest = buffer.get() + length;
        if (db->ops->fgets(rest, static_cast<int>(size - length), db->fp) != rest) {
            // A last line whose length is a multiple of the buffer step ends
            // exactly at end of file: that is a whole line, not a failure.
            if (feof(db->fp) && !ferror(db->fp)) break;
            failed = true;
            errno = ENOMEM;
            return false;
        }
        length += std::strlen(rest);
    }
    if (char *newline = static_cast<char *>(memrchr(buffer.get(), '\n', length))) {
        *newline = '\0';
        length = newline - buffer.get();
    }
    return true;
}

// Turns one line into a list entry at the tail; false with ENOMEM on failure.
bool add_loaded_line(commonio_db *db, const char *text, size_t length) {
    void *record = nullptr;
    if (!tarvik::engine::is_nis_text(text)) {
        if (const void *parsed = db->ops->parse(text)) {
            record = db->ops->dup(parsed);
            if (record == nullptr) {
                errno = ENOMEM;
                return false;
            }
        }
    }
    commonio_entry *entry = tarvik::engine::new_loaded_entry(db, text, length);
    if (entry == nullptr) {
        if (record != nullptr) db->ops->free(record);
        errno = ENOMEM;
        return false;
    }
    entry->eptr = record;
    append_entry(db, entry);
    return true;
}

bool load_lines(commonio_db *db) {
    size_t size = 4096;
    UniqueMalloc<char> buffer(static_cast<char *>(std::malloc(size)));
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    bool failed = false;
    size_t length = 0;
    while (read_line(db, buffer, size, length, failed)) {
        if (!add_loaded_line(db, buffer.get(), length)) return false;
    }
    if (failed) return false;
    if (ferror(db->fp)) return false;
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
