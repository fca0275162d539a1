// Storage of a loaded database, owned by its handle (db->storage) while it
// is loaded. The file's bytes live in one text block, cut into lines in
// place, and the entries made for them in one array, both in file order:
// loading a million-line file costs a handful of allocations instead of
// millions, and memory stays close to the file's own size. Entries made in
// memory live here too, so every entry has the same owner and is released
// the same way, whatever made it.
//
// The file is read rather than mapped: a line must end in a terminator the
// file does not hold, and a mapping would turn a truncation by a writer
// that ignores the lock into a fault on the next line touched.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>

#include "engine/internal.hpp"
#include "util/check.hpp"

namespace {

// Below this, blocks come from the heap: as cheap as ever for the short
// files most databases are, and no page of their own each.
constexpr size_t kMapFrom = 256 * 1024;

constexpr size_t kRoundFrom = 1024 * 1024;
constexpr size_t kRoundUpTo = 8 * tarvik::engine::kHugePage;

size_t huge_rounded(size_t size) {
    using tarvik::engine::kHugePage;
    return (size + kHugePage - 1) & ~(kHugePage - 1);
}

size_t page_rounded(size_t size) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) & ~(page - 1);
}

// A block that grows, keeping its content: from the heap while small,
// mapped once large.
class Block {
  public:
    Block() = default;
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    ~Block() {
        if (mapped_) {
            tarvik::engine::unmap_memory(data_, size_);
        } else {
            std::free(data_);
        }
    }

    char *data() const { return data_; }
    size_t size() const { return size_; }

    // False with ENOMEM, the block unchanged.
    bool grow(size_t size) {
        if (size <= size_) return true;
        if (mapped_) {
            size_t rounded = page_rounded(size);
            void *moved = mremap(data_, size_, rounded, MREMAP_MAYMOVE);
            if (moved == MAP_FAILED) return fail();
            data_ = static_cast<char *>(moved);
            size_ = rounded;
            return true;
        }
        if (size < kMapFrom) {
            auto *grown = static_cast<char *>(std::realloc(data_, size));
            if (grown == nullptr) return fail();
            data_ = grown;
            size_ = size;
            return true;
        }
        // Between a few hundred pages and a few huge pages, rounded up to a
        // whole huge page: the memory left over costs less than faulting in
        // the tail one small page at a time. In a larger block the tail is
        // a small share.
        size_t rounded =
            size >= kRoundFrom && size < kRoundUpTo ? huge_rounded(size) : page_rounded(size);
        auto *mapped = static_cast<char *>(tarvik::engine::map_memory(rounded));
        if (mapped == nullptr) return fail();
        if (size_ > 0) std::memcpy(mapped, data_, size_);
        std::free(data_);
        data_ = mapped;
        size_ = rounded;
        mapped_ = true;
        return true;
    }

  private:
    static bool fail() {
        errno = ENOMEM;
        return false;
    }

    char *data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace

struct commonio_storage {
    Block text;                // the file's bytes, each line followed by its terminator
    char *text_end = nullptr;  // just after the last line's terminator
    Block entries;
    commonio_entry *lines = nullptr;  // one entry per line of the file, in entries
    size_t line_count = 0;
    std::deque<commonio_entry> added;  // entries made in memory
    Block piece;                       // where a write-back puts lines back together

    // Compared as addresses: an entry made in memory lies elsewhere.
    bool is_loaded(const commonio_entry *entry) const {
        auto at = reinterpret_cast<uintptr_t>(entry), first = reinterpret_cast<uintptr_t>(lines);
        return at >= first && at < first + line_count * sizeof *lines;
    }

    // A loaded line's length: it runs up to the next line's start, since
    // the lines lie in the text block one after the other.
    size_t length_of(const commonio_entry *entry) const {
        return static_cast<size_t>(end_of(entry) - entry->line);
    }
    // Where a loaded line's terminator is.
    const char *end_of(const commonio_entry *entry) const {
        size_t index = static_cast<size_t>(entry - lines);
        const char *next = index + 1 < line_count ? lines[index + 1].line : text_end;
        return next - 1;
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
    Block &block;
    size_t size = 0;

    char *data() const { return block.data(); }

    // One line per newline, and one more for a last line without newline.
    size_t lines() const {
        if (size == 0) return 0;
        size_t newlines = count_newlines(data(), size);
        return data()[size - 1] != '\n' ? newlines + 1 : newlines;
    }

    // Makes room for at least `room` more bytes and the terminator byte.
    bool reserve(size_t room) {
        if (block.size() - size > room) return true;
        return block.grow(std::max(block.size() * 2, size + room + 1));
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
        if (!text.reserve(kFgetsWindow)) return false;
        char *at = text.data() + text.size;
        std::memset(at, '\n', kFgetsWindow);
        if (db->ops->fgets(at, static_cast<int>(kFgetsWindow), db->fp) != at) break;
        text.size += fgets_length(at, kFgetsWindow);
    }
    return !ferror(db->fp);
}

// Reads the rest of the file straight into the text block, sized by the
// file's size; that is only a first guess (it may be a special file, or
// grow meanwhile). The stream has buffered nothing yet: it was just opened.
bool read_in_bulk(commonio_db *db, Text &text) {
    int fd = fileno(db->fp);
    struct stat st;
    size_t guess =
        fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    if (!text.reserve(guess)) return false;
    for (;;) {
        if (!text.reserve(1)) return false;
        size_t room = text.block.size() - text.size - 1;
        ssize_t got = read(fd, text.data() + text.size, room);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.size += static_cast<size_t>(got);
    }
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

// Finds the NUL bytes of the text in one scan from line to line instead of
// searching every line.
class NulFinder {
  public:
    NulFinder(const char *text, size_t size) : end_(text + size) { next_ = find(text); }

    // Whether [line, line + length) holds one; lines are asked in order.
    bool in(const char *line, size_t length) {
        if (next_ >= line + length) return false;
        next_ = line + length + 1 < end_ ? find(line + length + 1) : end_;
        return true;
    }

  private:
    const char *find(const char *from) const {
        const void *nul = std::memchr(from, '\0', static_cast<size_t>(end_ - from));
        return nul != nullptr ? static_cast<const char *>(nul) : end_;
    }

    const char *end_;
    const char *next_;
};

// Whether the entry after a loaded one is the next line of the file,
// unchanged, so that its text follows in the text block.
bool continues(const commonio_storage &storage, const commonio_entry *entry) {
    const commonio_entry *next = entry->next;
    return next == entry + 1 && storage.is_loaded(next) && !next->changed && next->line != nullptr;
}

constexpr size_t kPiece = 256 * 1024;

// Writes the loaded entries from `entry` on that continue each other, in
// pieces of many lines: each piece is copied out of the text block, its
// terminators turned back into newlines, and written in one call instead
// of two calls a line. A line longer than a piece goes out on its own.
// `entry` is left at the last entry written.
bool write_loaded_run(commonio_storage &storage, const commonio_entry *&entry, FILE *fp) {
    char *piece = storage.piece.data();
    for (;;) {
        const char *begin = entry->line;
        const commonio_entry *last = entry;
        if (static_cast<size_t>(storage.end_of(entry) - begin) >= kPiece) {
            size_t length = storage.length_of(entry);
            if (fwrite(begin, 1, length, fp) != length || putc('\n', fp) == EOF) return false;
        } else {
            while (continues(storage, last) &&
                   static_cast<size_t>(storage.end_of(last->next) - begin) < kPiece)
                last = last->next;
            size_t size = static_cast<size_t>(storage.end_of(last) + 1 - begin);
            // A byte past the piece lands in whatever mapping follows it,
            // silently: stop rather than corrupt it.
            TARVIK_CHECK(size <= kPiece);
            std::memcpy(piece, begin, size);
            for (const commonio_entry *e = entry;; e = e->next) {
                piece[storage.end_of(e) - begin] = '\n';
                if (e == last) break;
            }
            if (fwrite(piece, 1, size, fp) != size) return false;
        }
        entry = last;
        if (!continues(storage, entry)) return true;
        entry = entry->next;
    }
}

}  // namespace

namespace tarvik::engine {

void *map_memory(size_t size, bool huge) {
    // A large block is mapped with a huge page's worth to spare, then
    // trimmed to start on a huge page boundary.
    const bool aligned_block = size >= kHugePage;
    const size_t mapped = aligned_block ? size + kHugePage : size;
    void *block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!aligned_block) return block;
    auto *start = static_cast<char *>(block);
    auto *aligned = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) &
                                             ~(kHugePage - 1));
    size_t tail = static_cast<size_t>(start + mapped - (aligned + page_rounded(size)));
    if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
    if (tail > 0) munmap(aligned + page_rounded(size), tail);
    // Only advice: a kernel without huge pages refuses it, and small pages
    // do as well, only slower.
    if (huge) madvise(aligned, size, MADV_HUGEPAGE);
    return aligned;
}

void unmap_memory(void *block, size_t size) {
    if (block != nullptr) munmap(block, size);
}

bool load_entries(commonio_db *db) {
    auto *storage = new (std::nothrow) commonio_storage;
    if (storage == nullptr) {
        errno = ENOMEM;
        return false;
    }
    db->storage = storage;
    Text text{storage->text};
    if (!read_text(db, text)) return false;
    size_t count = text.lines();
    if (count == 0) return true;
    if (!storage->entries.grow(count * sizeof(commonio_entry))) return false;
    storage->lines = reinterpret_cast<commonio_entry *>(storage->entries.data());
    storage->line_count = count;
    size_t size = text.size;
    storage->text_end = text.data() + size + (text.data()[size - 1] != '\n' ? 1 : 0);

    // Linked as they are made: the array is the list in file order.
    commonio_entry *const first = storage->lines;
    commonio_entry *const last = first + count - 1;
    commonio_entry *entry = first;
    NulFinder nul(text.data(), size);
    bool copied = true;
    split_lines(text.data(), size, [&](char *line, size_t length) {
        *entry = commonio_entry{};
        entry->line = line;
        entry->prev = entry == first ? nullptr : entry - 1;
        entry->next = entry == last ? nullptr : entry + 1;
        entry->line_has_nul = nul.in(line, length);
        // After a failed copy the remaining lines are only linked: the load
        // fails, and free_entries releases what was made.
        if (copied) copied = parse_entry(db, entry);
        ++entry;
    });
    db->head = first;
    db->tail = last;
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

bool write_lines(const commonio_db *db, const commonio_entry *&entry) {
    commonio_storage *storage = db->storage;
    // Without room for pieces, line by line as any other table.
    if (db->ops->fputs == &fputs && storage != nullptr && storage->is_loaded(entry) &&
        storage->piece.grow(kPiece))
        return write_loaded_run(*storage, entry, db->fp);
    if (!entry->line_has_nul) {
        return db->ops->fputs(entry->line, db->fp) >= 0 && putc('\n', db->fp) != EOF;
    }
    size_t length = storage->length_of(entry);
    return fwrite(entry->line, 1, length, db->fp) == length && putc('\n', db->fp) != EOF;
}

}  // namespace tarvik::engine
