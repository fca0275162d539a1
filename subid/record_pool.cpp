// Storage for subordinate ID record copies. A large file holds a million of
// them, each a few dozen bytes: carving them out of big blocks, each counting
// its live copies, saves the per-record allocation, its header and the long
// walk through the allocator when the database is closed. Records fill a
// block from its start and their owners' texts from its end, so neither
// pads the other; a block starts on a multiple of kBlockSize, and a record
// finds its block by its own address, without carrying a pointer back.
// Blocks use huge pages: a million copies faulted in 4 KiB at a time cost
// more than making them. Only the first block is used in part and with
// small pages, so that a short file's few copies do not take a huge page.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/internal.hpp"
#include "subid/internal.hpp"

namespace tarvik::subid {
namespace {

using tarvik::engine::kHugePage;
constexpr size_t kBlockSize = kHugePage;
constexpr size_t kFirstBlockUse = 256 * 1024;

struct BlockHeader {
    size_t live;
    size_t size;  // more than kBlockSize only for a copy that needs more
    size_t used;  // the part that holds copies: less in the first block
};

// Record slots start after the header and stay aligned for their numbers
// and pointer.
constexpr size_t kFirstRecord =
    (sizeof(BlockHeader) + alignof(subid_record) - 1) & ~(alignof(subid_record) - 1);

char *g_current = nullptr;  // the block copies are taken from now
char *g_records = nullptr;  // its next free record slot
char *g_owners = nullptr;   // the start of its owner texts, which grow down
size_t g_blocks_made = 0;

BlockHeader &header_of(char *block) {
    return *reinterpret_cast<BlockHeader *>(block);
}

char *block_of(const subid_record *record) {
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(record) & ~(kBlockSize - 1));
}

void release_block(char *block) {
    tarvik::engine::unmap_memory(block, header_of(block).size);
}

// Starts a new current block with room for a record and `owner_size` bytes
// of owner text. An oversized block keeps less than kBlockSize free beside
// its big owner, and every later copy there takes an owner text's byte or
// more from the end as well, so its records stay within the first
// kBlockSize bytes, where their address finds the header. A block left behind with nothing live in
// it is of no more use.
bool start_block(size_t owner_size) {
    const size_t needed = kFirstRecord + sizeof(subid_record) + owner_size;
    size_t size = kBlockSize;
    size_t used = g_blocks_made == 0 ? kFirstBlockUse : kBlockSize;
    if (needed > used) {
        size = (needed + kBlockSize - 1) & ~(kBlockSize - 1);
        used = size;
    }
    // Mapped whole even when used in part: the block's address must be a
    // multiple of kBlockSize, and pages never touched cost nothing.
    auto *block = static_cast<char *>(tarvik::engine::map_memory(size, used == size));
    if (block == nullptr) return false;
    ++g_blocks_made;
    header_of(block) = {0, size, used};
    if (g_current != nullptr && header_of(g_current).live == 0) release_block(g_current);
    g_current = block;
    g_records = block + kFirstRecord;
    g_owners = block + used;
    return true;
}

}  // namespace

subid_record *take_record_storage(size_t owner_size, char **owner) {
    if (g_current == nullptr ||
        static_cast<size_t>(g_owners - g_records) < sizeof(subid_record) + owner_size) {
        if (!start_block(owner_size)) return nullptr;
    }
    auto *record = reinterpret_cast<subid_record *>(g_records);
    g_records += sizeof(subid_record);
    g_owners -= owner_size;
    *owner = g_owners;
    ++header_of(g_current).live;
    return record;
}

void give_back_record_storage(subid_record *record) {
    char *block = block_of(record);
    if (--header_of(block).live != 0) return;
    if (block == g_current) {
        // Empty again: start over at its beginning instead of unmapping it.
        g_records = block + kFirstRecord;
        g_owners = block + header_of(block).used;
    } else {
        release_block(block);
    }
}

}  // namespace tarvik::subid
