// Storage for subordinate ID record copies. A large file holds a million of
// them, each a few dozen bytes: carving them out of big blocks, each counting
// its live copies, saves the per-record allocation, its header and the long
// walk through the allocator when the database is closed. Each copy finds
// its block by the offset it carries (see StoredRecord).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "subid/internal.hpp"

namespace tarvik::subid {
namespace {

constexpr size_t kBlockSize = 1 << 20;
// Records hold 64-bit numbers and pointers, nothing more strictly aligned.
constexpr size_t kAlign = alignof(StoredRecord);

constexpr size_t round_up(size_t size) {
    return (size + kAlign - 1) & ~(kAlign - 1);
}

struct BlockHeader {
    size_t live;
};

constexpr size_t kFirstOffset = round_up(sizeof(BlockHeader));

char *g_current = nullptr;  // the block copies are taken from now
size_t g_used = 0;
size_t g_capacity = 0;

BlockHeader &header_of(char *block) {
    return *reinterpret_cast<BlockHeader *>(block);
}

// Starts a new current block with room for at least `size` bytes; an
// oversized copy gets a block of its own size. A block left behind with
// nothing live in it is of no more use.
bool start_block(size_t size) {
    size_t capacity = kFirstOffset + size > kBlockSize ? kFirstOffset + size : kBlockSize;
    auto *block = static_cast<char *>(std::malloc(capacity));
    if (block == nullptr) return false;
    header_of(block).live = 0;
    if (g_current != nullptr && header_of(g_current).live == 0) std::free(g_current);
    g_current = block;
    g_used = kFirstOffset;
    g_capacity = capacity;
    return true;
}

}  // namespace

StoredRecord *take_record_storage(size_t owner_size) {
    size_t size = round_up(offsetof(StoredRecord, owner) + owner_size);
    if (g_current == nullptr || size > g_capacity - g_used) {
        if (!start_block(size)) return nullptr;
    }
    auto *stored = reinterpret_cast<StoredRecord *>(g_current + g_used);
    // Copies start within the first kBlockSize bytes of their block.
    stored->offset_in_block = static_cast<uint32_t>(g_used);
    g_used += size;
    ++header_of(g_current).live;
    return stored;
}

void give_back_record_storage(StoredRecord *stored) {
    char *block = reinterpret_cast<char *>(stored) - stored->offset_in_block;
    if (--header_of(block).live != 0) return;
    if (block == g_current) {
        // Empty again: start over at its beginning instead of freeing it.
        g_used = kFirstOffset;
    } else {
        std::free(block);
    }
}

}  // namespace tarvik::subid
