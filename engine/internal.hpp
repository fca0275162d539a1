#pragma once

// Engine-internal helpers shared by the engine's translation units.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

// Anonymous, zeroed memory from the kernel for large blocks that a load
// fills at once. A block of at least kHugePage bytes starts on a kHugePage
// boundary and, if `huge`, is advised to use huge pages: faulting in a
// million lines' worth of memory 4 KiB at a time cost more than parsing
// them. Null with ENOMEM; unmap_memory takes the size that was asked for.
constexpr size_t kHugePage = size_t{2} << 20;
void *map_memory(size_t size, bool huge = true);
void unmap_memory(void *block, size_t size);

// An allocator for tables of a million entries that are filled at once:
// large ones come from map_memory, in huge pages, since faulting them in
// 4 KiB at a time cost as much as the work done on them.
template <typename T>
struct KernelAllocator {
    using value_type = T;
    static constexpr size_t kMapFrom = size_t{256} << 10;
    KernelAllocator() = default;
    template <typename U>
    KernelAllocator(const KernelAllocator<U> &) {}
    T *allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        void *block = bytes >= kMapFrom ? map_memory(bytes) : std::malloc(bytes);
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T *>(block);
    }
    void deallocate(T *block, size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes >= kMapFrom)
            unmap_memory(block, bytes);
        else
            std::free(block);
    }
    template <typename U>
    bool operator==(const KernelAllocator<U> &) const {
        return true;
    }
};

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
// table's fputs, or whole by its length when it holds a NUL byte. Loaded
// lines that follow it unchanged, in file order, go out with it in one
// piece when the table writes with the standard fputs; `entry` is left at
// the last entry written.
bool write_lines(const commonio_db *db, const commonio_entry *&entry);
// Writes a changed database back to its file; see commonio_close.
int write_back(commonio_db *db);

// The directory that holds `path` ("." for a bare name), in `dir`; false
// when its name does not fit.
bool parent_directory(const char *path, char (&dir)[PATH_MAX]);

// Waits between lock attempts. Tests replace it to check the retry schedule
// without sleeping; nothing else may change it.
using LockWait = void (*)(unsigned seconds);
LockWait set_lock_wait(LockWait wait);

// Creates a locker's PID file unnamed in a directory (O_TMPFILE): the
// descriptor, or -1 with errno. Tests replace it to refuse, as a file
// system without unnamed files does, and see the named PID file instead;
// nothing else may change it.
using UnnamedOpen = int (*)(const char *dir);
UnnamedOpen set_unnamed_open(UnnamedOpen open_unnamed);

// Syncs the write-back's files and their directory to disk (fsync). Tests
// replace it to see what is synced when, or to make a sync fail; nothing
// else may change it.
using SyncCall = int (*)(int fd);
SyncCall set_sync_call(SyncCall sync);

// Copies a file's bytes into the backup within the kernel (copy_file_range).
// Tests replace it to refuse the copy and see the fallback; nothing else
// may change it.
using CopyCall = ssize_t (*)(int from, off64_t *from_at, int to, off64_t *to_at, size_t size,
                             unsigned flags);
CopyCall set_copy_call(CopyCall copy);

#ifdef TARVIK_WRITEBACK_STEPS
// The points of a locked change where the fault tests stop or kill the
// process, in the order they are passed: the lock's PID file written but
// not yet linked, then the write-back. Only the engine objects of the test
// build have them: in every other build the steps compile to nothing.
enum class WritebackStep {
    pid_written,
    backed_up,
    temporary_written,
    before_rename,
    renamed,
    before_unlock
};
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

// A locker's process ID, written and synced, before it becomes the lock:
// where the file system allows, an unnamed file, so that a locker killed
// at any moment leaves no file behind; else the file `name`.
struct PidFile {
    const char *name;  // FILE.<pid>, also the name its messages give
    int unnamed = -1;  // descriptor of the unnamed file, or -1
};
// Makes the lock file a hard link to it: 0, or -1 with errno as link(2).
int link_pid_file(const PidFile &pid_file, const char *lock);

enum class Takeover { taken, lost, failed };
// Replaces a lock whose holder no longer runs, given a descriptor open on
// that lock file, by a hard link to `mine`. At most one process replaces a
// given lock file: `lost` when another has replaced it or is doing so,
// `failed` with errno set when the lock cannot be removed or linked.
Takeover replace_stale_lock(int stale, const PidFile &mine, const char *lock);

}  // namespace tarvik::engine
