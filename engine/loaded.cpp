// Storage of a loaded file. All lines live in one text block (each line
// followed by its terminating NUL, in file order) and all entries made for
// them in one array, both owned by the database until it is closed: loading
// a million-line file costs a handful of allocations instead of millions,
// and memory stays close to the file's own size.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "engine/internal.hpp"

namespace {

struct LoadedFile {
    char *text = nullptr;
    commonio_entry *entries = nullptr;
    size_t count = 0;

    bool owns(const commonio_entry *entry) const {
        return entry >= entries && entry < entries + count;
    }
};

// One record per loaded database; handles are few and process-wide.
std::map<const commonio_db *, LoadedFile> &loaded_files() {
    static std::map<const commonio_db *, LoadedFile> table;
    return table;
}

const LoadedFile *loaded_file_of(const commonio_db *db) {
    auto found = loaded_files().find(db);
    return found == loaded_files().end() ? nullptr : &found->second;
}

// Releases an entry's record; the entry and its line too unless they live
// in the loaded file's storage, which goes when the database closes.
void release_entry(const commonio_db *db, const LoadedFile *file, commonio_entry *entry) {
    if (entry->eptr != nullptr) db->ops->free(entry->eptr);
    entry->eptr = nullptr;
    if (file != nullptr && file->owns(entry)) return;
    std::free(entry->line);
    std::free(entry);
}

// Grows the text block so that at least `room` more bytes fit after `used`.
bool reserve(char *&text, size_t &capacity, size_t used, size_t room) {
    if (capacity - used >= room) return true;
    size_t wanted = capacity * 2 > used + room ? capacity * 2 : used + room;
    auto *grown = static_cast<char *>(std::realloc(text, wanted));
    if (grown == nullptr) return false;
    text = grown;
    capacity = wanted;
    return true;
}

// Reads every line with the table's fgets into one block, replacing each
// line's newline by its terminator. Lines of any length are read whole: a
// read that fills the block without reaching a newline continues the same
// line after growing it. A last line without newline is taken as it is.
bool read_text(commonio_db *db, char *&text, size_t &used, size_t &lines) {
    struct stat st;
    // The file's size is only a first guess: it may be a special file.
    size_t capacity = fstat(fileno(db->fp), &st) == 0 && st.st_size > 0
                          ? static_cast<size_t>(st.st_size) + 2
                          : 4096;
    text = static_cast<char *>(std::malloc(capacity));
    used = lines = 0;
    bool in_line = false;
    for (;;) {
        if (text == nullptr || !reserve(text, capacity, used, 2)) {
            errno = ENOMEM;
            return false;
        }
        char *at = text + used;
        size_t room = capacity - used;
        if (room > INT32_MAX) room = INT32_MAX;
        if (db->ops->fgets(at, static_cast<int>(room), db->fp) != at) break;
        size_t length = std::strlen(at);
        if (length > 0 && at[length - 1] == '\n') {
            at[length - 1] = '\0';
            used += length;
            ++lines;
            in_line = false;
        } else {
            // No newline yet: the line goes on in the next read, which
            // writes over this terminator.
            used += length;
            in_line = true;
        }
    }
    if (in_line) {
        text[used++] = '\0';
        ++lines;
    }
    return !ferror(db->fp);
}

}  // namespace

namespace tarvik::engine {

bool load_entries(commonio_db *db) {
    LoadedFile file;
    size_t used;
    if (!read_text(db, file.text, used, file.count)) {
        int saved = errno;
        std::free(file.text);
        errno = saved;
        return false;
    }
    if (file.count > 0) {
        file.entries = static_cast<commonio_entry *>(std::calloc(file.count, sizeof *file.entries));
        if (file.entries == nullptr) {
            std::free(file.text);
            errno = ENOMEM;
            return false;
        }
    }
    try {
        loaded_files()[db] = file;
    } catch (const std::bad_alloc &) {
        std::free(file.entries);
        std::free(file.text);
        errno = ENOMEM;
        return false;
    }

    char *line = file.text;
    for (size_t i = 0; i < file.count; ++i) {
        commonio_entry *entry = &file.entries[i];
        entry->line = line;
        line += std::strlen(line) + 1;
        if (!is_nis_text(entry->line)) {
            if (const void *parsed = db->ops->parse(entry->line)) {
                entry->eptr = db->ops->dup(parsed);
                if (entry->eptr == nullptr) {
                    errno = ENOMEM;
                    return false;
                }
            }
        }
        append_entry(db, entry);
    }
    return true;
}

void free_entry(const commonio_db *db, commonio_entry *entry) {
    release_entry(db, loaded_file_of(db), entry);
}

void free_entries(commonio_db *db) {
    const LoadedFile *file = loaded_file_of(db);
    commonio_entry *entry = db->head;
    while (entry != nullptr) {
        commonio_entry *next = entry->next;
        release_entry(db, file, entry);
        entry = next;
    }
    if (file != nullptr) {
        std::free(file->entries);
        std::free(file->text);
        loaded_files().erase(db);
    }
    db->head = db->tail = db->cursor = nullptr;
}

}  // namespace tarvik::engine
