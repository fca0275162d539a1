// Storage for subordinate ID records. A large file holds a million of them,
// each a few dozen bytes: carving them out of big blocks, each counting its
// live records, saves the per-record allocation, its header and the long
// walk through the allocator when the database is closed.

#include <cstdint>
#include <cstdlib>

#include "subid/internal.hpp"

namespace tarvik::subid {
namespace {

// Blocks are aligned to their size, so a record finds its block's header
// by masking its own address.
constexpr size_t kBlockSize = 1 << 20;
// Records hold 64-bit numbers and pointers, nothing more strictly aligned.
constexpr size_t kAlign = alignof(subid_record);

constexpr size_t round_up(size_t size) {
    return (size + kAlign - 1) & ~(kAlign - 1);
}

struct BlockHeader {
    size_t live;
};

char *g_current = nullptr;  // the block records are taken from now
size_t g_used = 0;

BlockHeader *header_of(void *record) {
    return reinterpret_cast<BlockHeader *>(reinterpret_cast<uintptr_t>(record) & ~(kBlockSize - 1));
}

// A block for at least `size` bytes after the header; an oversized request
// gets a block of its own, still starting within its first kBlockSize bytes.
char *new_block(size_t size) {
    size_t bytes = (sizeof(BlockHeader) + size + kBlockSize - 1) & ~(kBlockSize - 1);
    auto *block = static_cast<char *>(std::aligned_alloc(kBlockSize, bytes));
    if (block == nullptr) return nullptr;
    reinterpret_cast<BlockHeader *>(block)->live = 0;
    return block;
}

}  // namespace

void *take_record_storage(size_t size) {
    size = round_up(size);
    if (g_current == nullptr || g_used + size > kBlockSize) {
        char *block = new_block(size);
        if (block == nullptr) return nullptr;
        // A block left behind with nothing live in it is of no more use.
        if (g_current != nullptr && reinterpret_cast<BlockHeader *>(g_current)->live == 0)
            std::free(g_current);
        g_current = block;
        g_used = round_up(sizeof(BlockHeader));
    }
    void *storage = g_current + g_used;
    g_used += size;
    ++reinterpret_cast<BlockHeader *>(g_current)->live;
    return storage;
}

void give_back_record_storage(void *record) {
    BlockHeader *header = header_of(record);
    if (--header->live != 0) return;
    if (reinterpret_cast<char *>(header) == g_current) {
        // Empty again: start over at its beginning instead of freeing it.
        g_used = round_up(sizeof(BlockHeader));
    } else {
        std::free(header);
    }
}

}  // namespace tarvik::subid
