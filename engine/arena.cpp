// Entries read from a file are carved, together with their line, out of
// large blocks owned by the database: loading a million-line file then costs
// a few hundred allocations instead of two million, and the list stays dense.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <vector>

#include "engine/internal.hpp"

namespace {

// Blocks are huge-page sized and aligned, so that a large file's entries
// take a few hundred page faults instead of tens of thousands.
constexpr size_t kBlockSize = 2 << 20;

char *new_block(size_t size) {
    size = (size + kBlockSize - 1) & ~(kBlockSize - 1);
    void *block = std::aligned_alloc(kBlockSize, size);
    if (block != nullptr) madvise(block, size, MADV_HUGEPAGE);
    return static_cast<char *>(block);
}

struct Arena {
    std::vector<char *> blocks;
    char *next = nullptr;
    size_t left = 0;

    void *take(size_t size) {
        size = (size + alignof(commonio_entry) - 1) & ~(alignof(commonio_entry) - 1);
        if (size > left) {
            size_t block_size = size > kBlockSize ? size : kBlockSize;
            char *block = new_block(block_size);
            if (block == nullptr) return nullptr;
            blocks.push_back(block);
            next = block;
            left = block_size;
        }
        void *result = next;
        next += size;
        left -= size;
        return result;
    }
    ~Arena() {
        for (char *block : blocks) std::free(block);
    }
};

// One arena per loaded database; handles are few and process-wide.
std::map<const commonio_db *, Arena> &arenas() {
    static std::map<const commonio_db *, Arena> table;
    return table;
}

}  // namespace

namespace tarvik::engine {

commonio_entry *new_loaded_entry(const commonio_db *db, const char *text, size_t length) {
    void *memory;
    try {
        memory = arenas()[db].take(sizeof(commonio_entry) + length + 1);
    } catch (const std::bad_alloc &) {
        memory = nullptr;
    }
    if (memory == nullptr) return nullptr;
    auto *entry = static_cast<commonio_entry *>(memory);
    *entry = {};
    entry->line = reinterpret_cast<char *>(entry + 1);
    std::memcpy(entry->line, text, length + 1);
    return entry;
}

bool is_loaded_entry(const commonio_entry *entry) {
    return entry->line == reinterpret_cast<const char *>(entry + 1);
}

void release_loaded_entries(const commonio_db *db) { arenas().erase(db); }

}  // namespace tarvik::engine
