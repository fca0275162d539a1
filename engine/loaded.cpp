// Storage of a loaded database, owned by its handle (db->storage) while it
// is loaded. The file's bytes live in one text block, cut into lines in
// place, and the entries made for them in one array, both in file order:
// loading a million-line file costs a handful of allocations instead of
// millions, and memory stays close to the file's own size. Entries made in
// memory live here too, so every entry has the same owner and is released
// the same way, whatever made it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>

#include "engine/internal.hpp"

struct commonio_storage {
    char *text = nullptr;             // the file's bytes, each line followed by its terminator
    char *text_end = nullptr;         // just after the last line's terminator
    commonio_entry *lines = nullptr;  // one entry per line of the file
    size_t line_count = 0;
    std::deque<commonio_entry> added;  // entries made in memory

    ~commonio_storage() {
        std::free(lines);
        std::free(text);
    }

    // A loaded line's length: it runs up to the next line's start, since
    // the lines lie in the text block one after the other.
    size_t length_of(const commonio_entry *entry) const {
        size_t index = static_cast<size_t>(entry - lines);
        const char *next = index + 1 < line_count ? lines[index + 1].line : text_end;
        return static_cast<size_t>(next - entry->line) - 1;
    }
};

namespace {

size_t count_newlines(const char *text, size_t size) {
    // memchr is the fastest scan at hand: counting byte by byte cost more
    // than parsing the lines.
    size_t newlines = 0;
    for (const char *at = text, *end = text + size;; ++newlines) {
        const void *newline = std::memchr(at, '\n', static_cast<size_t>(end - at));
        if (newline == nullptr) return newlines;
        at = static_cast<const char *>(newline) + 1;
    }
}

// The file's bytes as read, not yet cut into lines; one byte of room stays
// free after them for the last line's terminator.
struct Text {
    char *data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    size_t newlines = 0;  // counted while each piece read is still in the cache

    ~Text() { std::free(data); }

    // One line per newline, and one more for a last line without newline.
    size_t lines() const { return size > 0 && data[size - 1] != '\n' ? newlines + 1 : newlines; }

    // Makes room for at least `room` more bytes and the terminator byte.
    bool reserve(size_t room) {
        if (capacity - size > room) return true;
        size_t wanted = std::max(capacity * 2, size + room + 1);
        auto *grown = static_cast<char *>(std::realloc(data, wanted));
        if (grown == nullptr) return false;
        data = grown;
        capacity = wanted;
        return true;
    }
    char *release() {
        char *taken = data;
        data = nullptr;
        return taken;
    }
};

// Read size of one call to a table's own fgets; lines longer than this are
// read in several calls.
constexpr size_t kFgetsWindow = 4096;

// The number of bytes the last fgets stored at `at`, NUL bytes included.
// The window was filled with newlines beforehand: the newline fgets read is
// the first one and is followed by its terminator, while a filler newline
// never is, and right before the first filler sits the terminator.
size_t fgets_length(const char *at, size_t window) {
    const auto *newline = static_cast<const char *>(std::memchr(at, '\n', window));
    if (newline == nullptr) return window - 1;
    size_t position = static_cast<size_t>(newline - at);
    if (position + 1 < window && newline[1] == '\0') return position + 1;
    return position - 1;
}

// Reads through the table's fgets, a window at a time, keeping every byte
// it stores: strlen would stop at a NUL inside a line.
bool read_through_fgets(commonio_db *db, Text &text) {
    for (;;) {
        if (!text.reserve(kFgetsWindow)) {
            errno = ENOMEM;
            return false;
        }
        char *at = text.data + text.size;
        std::memset(at, '\n', kFgetsWindow);
        if (db->ops->fgets(at, static_cast<int>(kFgetsWindow), db->fp) != at) break;
        size_t length = fgets_length(at, kFgetsWindow);
        text.newlines += count_newlines(at, length);
        text.size += length;
    }
    return !ferror(db->fp);
}

// Reads the rest of the stream a piece at a time into a buffer that stays
// in the cache, counts the piece's newlines there and copies it on. The
// text block's fresh pages are then first touched by that copy rather than
// inside the read call, which measured slower. The file's size is only a
// first guess (it may be a special file, or grow meanwhile).
bool read_in_bulk(commonio_db *db, Text &text) {
    char piece[32 * 1024];
    struct stat st;
    size_t guess = fstat(fileno(db->fp), &st) == 0 && st.st_size > 0
                       ? static_cast<size_t>(st.st_size) + 1
                       : 4096;
    size_t got;
    do {
        got = fread(piece, 1, sizeof piece, db->fp);
        if (!text.reserve(text.size == 0 ? std::max(guess, got) : got)) {
            errno = ENOMEM;
            return false;
        }
        std::memcpy(text.data + text.size, piece, got);
        text.newlines += count_newlines(piece, got);
        text.size += got;
    } while (got == sizeof piece);
    return !ferror(db->fp);
}

// A table that reads with the standard fgets gets exactly the same bytes
// from a bulk read, without a call per line; any other table is served
// through its own.
bool read_text(commonio_db *db, Text &text) {
    if (db->ops->fgets == &fgets) return read_in_bulk(db, text);
    return read_through_fgets(db, text);
}

// Parses a loaded line into its entry's record; false when the copy failed.
bool parse_entry(const commonio_db *db, commonio_entry *entry) {
    // A parser would see only the text before a NUL byte and make a record
    // of part of the line: such a line is kept whole but never parsed.
    if (entry->line_has_nul || tarvik::engine::is_nis_text(entry->line)) return true;
    const void *parsed = db->ops->parse(entry->line);
    if (parsed == nullptr) return true;
    entry->eptr = db->ops->dup(parsed);
    return entry->eptr != nullptr;
}

void release_record(const commonio_db *db, commonio_entry &entry) {
    if (entry.eptr != nullptr) db->ops->free(entry.eptr);
    entry.eptr = nullptr;
}

}  // namespace

namespace tarvik::engine {

bool load_entries(commonio_db *db) {
    Text text;
    if (!read_text(db, text)) return false;
    auto *storage = new (std::nothrow) commonio_storage;
    if (storage == nullptr) {
        errno = ENOMEM;
        return false;
    }
    db->storage = storage;
    size_t count = text.lines();
    if (count == 0) return true;
    storage->lines = static_cast<commonio_entry *>(std::calloc(count, sizeof *storage->lines));
    if (storage->lines == nullptr) {
        errno = ENOMEM;
        return false;
    }
    storage->line_count = count;
    size_t size = text.size;
    storage->text_end = text.data + size + (text.data[size - 1] != '\n' ? 1 : 0);
    storage->text = text.release();

    commonio_entry *entry = storage->lines;
    bool copied = true;
    split_lines(storage->text, size, [&](char *line, size_t length) {
        entry->line = line;
        entry->line_has_nul = std::memchr(line, '\0', length) != nullptr;
        // After a failed copy the remaining lines are only linked: the load
        // fails, and free_entries releases what was made.
        if (copied) copied = parse_entry(db, entry);
        append_entry(db, entry++);
    });
    if (!copied) errno = ENOMEM;
    return copied;
}

commonio_entry *new_entry(commonio_db *db) {
    try {
        if (db->storage == nullptr) db->storage = new commonio_storage;
        return &db->storage->added.emplace_back();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

void free_entry(const commonio_db *db, commonio_entry *entry) {
    release_record(db, *entry);
}

void free_entries(commonio_db *db) {
    // Only the listed entries' records: the record of an entry a caller
    // unlinked without releasing it has become the caller's.
    for (commonio_entry *entry = db->head; entry != nullptr; entry = entry->next)
        release_record(db, *entry);
    delete db->storage;
    db->storage = nullptr;
    db->head = db->tail = db->cursor = nullptr;
}

bool write_line(const commonio_db *db, const commonio_entry *entry) {
    if (!entry->line_has_nul) {
        return db->ops->fputs(entry->line, db->fp) >= 0 && putc('\n', db->fp) != EOF;
    }
    size_t length = db->storage->length_of(entry);
    return fwrite(entry->line, 1, length, db->fp) == length && putc('\n', db->fp) != EOF;
}

}  // namespace tarvik::engine
