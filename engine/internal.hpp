#pragma once

// Engine-internal helpers shared by the engine's translation units.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvik/commonio.h"

namespace tarvik::engine {

// Lines beginning with '+' or '-' belong to NIS and are never parsed or moved.
inline bool is_nis_text(const char *text) {
    return text != nullptr && (text[0] == '+' || text[0] == '-');
}

// Cuts `size` bytes of file text into lines at the newlines actually read,
// in place: each newline becomes its line's terminator, and a last line
// without newline gets one at text[size], so the buffer must hold size + 1
// bytes. A NUL byte is part of its line like any other byte. Calls
// take(line, length) for each line in file order; length excludes the
// newline.
template <typename Take>
void split_lines(char *text, size_t size, Take &&take) {
    char *end = text + size;
    for (char *line = text; line != end;) {
        auto *newline = static_cast<char *>(std::memchr(line, '\n', end - line));
        char *stop = newline != nullptr ? newline : end;
        *stop = '\0';
        take(line, static_cast<size_t>(stop - line));
        line = newline != nullptr ? newline + 1 : end;
    }
}

// Reads the whole file into the handle's storage, one entry per line,
// parsing every line that is neither a NIS line nor holds a NUL byte. False
// with errno set on failure; what was made so far goes with free_entries.
bool load_entries(commonio_db *db);
// A new, empty entry for a record made in memory, owned by the database
// like the loaded ones; null with ENOMEM.
commonio_entry *new_entry(commonio_db *db);
// Releases an entry's record. The entry's own memory and its line belong to
// the database and go when it is closed, wherever the entry came from.
void free_entry(const commonio_db *db, commonio_entry *entry);
// Releases the records of the listed entries and the database's storage,
// with every entry and line in it; leaves the list empty.
void free_entries(commonio_db *db);
// Writes an unchanged entry's line and a newline to db->fp: with the
// table's fputs, or whole by its length when it holds a NUL byte.
bool write_line(const commonio_db *db, const commonio_entry *entry);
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

#ifdef TARVIK_WRITEBACK_STEPS
// The points of a write-back where the fault tests stop or kill the process,
// in the order they are passed. Only the engine objects of the test build
// have them: in every other build the steps compile to nothing.
enum class WritebackStep { backed_up, temporary_written, before_rename, renamed, before_unlock };
using StepHook = void (*)(WritebackStep step);
StepHook set_step_hook(StepHook hook);
void pass_step(WritebackStep step);
#define TARVIK_WRITEBACK_STEP(step) \
    ::tarvik::engine::pass_step(::tarvik::engine::WritebackStep::step)
#else
#define TARVIK_WRITEBACK_STEP(step) static_cast<void>(0)
#endif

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
