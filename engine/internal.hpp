#pragma once

// Engine-internal helpers shared by the engine's translation units.

#include <cstdio>
#include <cstdlib>

#include "tarvik/commonio.h"

namespace tarvik::engine {

// Lines beginning with '+' or '-' belong to NIS and are never parsed or moved.
inline bool is_nis_text(const char *text) {
    return text != nullptr && (text[0] == '+' || text[0] == '-');
}

// Reads the whole file into the list, one entry per line, parsing every
// line that is not a NIS line. False with errno set on failure; entries made
// so far stay in the list for free_entries.
bool load_entries(commonio_db *db);
// Releases one entry's record, line and the entry itself. Entries must be
// released through this, never with free(): loaded ones live in storage
// owned by the database until it is closed.
void free_entry(const commonio_db *db, commonio_entry *entry);
// Releases every entry of the list and leaves it empty.
void free_entries(commonio_db *db);
// Writes a changed database back to its file; see commonio_close.
int write_back(commonio_db *db);

// Waits between lock attempts. Tests replace it to check the retry schedule
// without sleeping; nothing else may change it.
using LockWait = void (*)(unsigned seconds);
LockWait set_lock_wait(LockWait wait);

// Syncs the write-back's files and their directory to disk (fsync). Tests
// replace it to see what is synced when, or to make a sync fail; nothing
// else may change it.
using SyncCall = int (*)(int fd);
SyncCall set_sync_call(SyncCall sync);

enum class LockTry { locked, busy, failed };
// One attempt on the database's lock, for the loops that retry it. `busy`:
// a live process holds it, worth waiting for. A failure is reported on
// tarvik_logfd at once, except a busy lock, which is reported only on the
// `last` attempt.
LockTry try_lock(commonio_db *db, bool last);

enum class Takeover { taken, lost, failed };
// Replaces a lock whose holder no longer runs, given a descriptor open on
// that lock file, by a hard link to `file`. At most one process replaces a
// given lock file: `lost` when another has replaced it or is doing so,
// `failed` with errno set when the lock cannot be removed or linked.
Takeover replace_stale_lock(int stale, const char *file, const char *lock);

}  // namespace tarvik::engine
