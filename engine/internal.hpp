#pragma once

// Engine-internal helpers shared by the engine's translation units.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tarvik/commonio.h"

namespace tarvik::engine {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// Lines beginning with '+' or '-' belong to NIS and are never parsed or moved.
inline bool is_nis_text(const char *text) {
    return text != nullptr && (text[0] == '+' || text[0] == '-');
}

// Releases one entry's record, line and the entry itself. Entries must be
// released through this, never with free(): loaded ones live in blocks
// owned by the database until it is closed.
void free_entry(const commonio_db *db, commonio_entry *entry);
// Releases every entry of the list and leaves it empty.
void free_entries(commonio_db *db);

// An entry for a line read from the file, with the line stored inside it;
// null when memory is exhausted.
commonio_entry *new_loaded_entry(const commonio_db *db, const char *text, size_t length);
bool is_loaded_entry(const commonio_entry *entry);
// Gives back the blocks of all loaded entries of the database at once.
void release_loaded_entries(const commonio_db *db);
// Writes a changed database back to its file; see commonio_close.
int write_back(commonio_db *db);

// Waits between lock attempts. Tests replace it to check the retry schedule
// without sleeping; nothing else may change it.
using LockWait = void (*)(unsigned seconds);
LockWait set_lock_wait(LockWait wait);

}  // namespace tarvik::engine
