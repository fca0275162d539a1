// Lock files: "<file>.lock", created atomically as a hard link to a
// per-process file that holds the locker's process ID ("<file>.<pid>", or
// a file without a name where the file system allows).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <optional>

#include "engine/internal.hpp"
#include "platform/unique_fd.hpp"
#include "tarvik/common.h"

extern "C" {
int held_lock_count = 0;
}

namespace {

using tarvik::engine::Takeover;
using tarvik::platform::UniqueFd;

constexpr int kLockAttempts = 15;
// How often one attempt looks at the lock again after another process
// released or replaced it under our eyes; then the attempt counts as busy.
constexpr int kLockLooks = 4;

void sleep_seconds(unsigned seconds) {
    sleep(seconds);
}
tarvik::engine::LockWait g_lock_wait = sleep_seconds;

// The message an attempt ends with, kept until the caller knows whether it
// is worth writing: a busy lock is only reported once the last attempt fails.
class LockReport {
  public:
    [[gnu::format(printf, 2, 3)]] void note(const char *format, ...) {
        va_list args;
        va_start(args, format);
        vsnprintf(text_, sizeof text_, format, args);
        va_end(args);
    }
    // Keeps errno: callers decide on it after the message is out.
    void write() const {
        int saved = errno;
        if (text_[0] != '\0') fputs(text_, tarvik_logfd);
        errno = saved;
    }

  private:
    // Room for the program name, a path of any length a handle holds and
    // an error text.
    char text_[sizeof commonio_db::filename + 1024] = "";
};

// Writes this process's ID and its NUL byte to a new PID file and makes it
// durable; false after noting the failure.
bool write_pid(int fd, const char *file, LockReport &report) {
    char text[32];
    int length = snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(getpid())) + 1;
    if (write(fd, text, length) != length) {
        report.note("%s: %s file write error: %s\n", Prog, file, strerror(errno));
        return false;
    }
    if (fdatasync(fd) == -1) {
        report.note("%s: %s file sync error: %s\n", Prog, file, strerror(errno));
        return false;
    }
    return true;
}

// Creates the named PID file anew, never through a link or into an object
// already there. The one thing that may stand under our name is what a
// dead process with our ID left: a regular file with no other name, which
// is removed. Anything else (a link to a file we would overwrite, a FIFO,
// a directory) is not ours and stays as it is.
int create_named_pid_file(const char *file) {
    constexpr int kFlags = O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_NOCTTY | O_CLOEXEC;
    int fd = open(file, kFlags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st;
    if (lstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EEXIST;
        return -1;
    }
    // Removing a name changes no file; what appears there meanwhile makes
    // the exclusive create fail.
    if (unlink(file) != 0 && errno != ENOENT) return -1;
    return open(file, kFlags, 0600);
}

// The same in the named PID file; false (the file removed) on failure.
bool write_named_pid_file(const char *file, LockReport &report) {
    int fd = create_named_pid_file(file);
    if (fd < 0) {
        report.note("%s: %s: %s\n", Prog, file, strerror(errno));
        // Not EEXIST, which would have the caller wait for a live holder:
        // no holder will remove what stands in our PID file's place.
        if (errno == EEXIST) errno = EINVAL;
        return false;
    }
    bool written = write_pid(fd, file, report);
    close(fd);
    if (!written) unlink(file);
    return written;
}

int open_unnamed_file(const char *dir) {
    return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}
tarvik::engine::UnnamedOpen g_open_unnamed = open_unnamed_file;

// The name under which an unnamed file can be linked: linking it by its
// descriptor (AT_EMPTY_PATH) would need CAP_DAC_READ_SEARCH.
struct ProcFdName {
    char text[32];
    explicit ProcFdName(int fd) { snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// An unnamed file beside `file`, or -1 where the file system has none (or
// /proc, through which it is linked, is missing): the caller then falls
// back on the named file, and any real failure shows there.
int open_unnamed_pid_file(const char *file) {
    char dir[PATH_MAX];
    if (!tarvik::engine::parent_directory(file, dir)) return -1;
    int fd = g_open_unnamed(dir);
    if (fd < 0) return -1;
    struct stat st;
    if (stat(ProcFdName(fd).text, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The link count proves that the lock we linked is our own PID file: the
// named one has the lock as its second name, the unnamed one as its first.
int confirm_link(const tarvik::engine::PidFile &mine, LockReport &report) {
    struct stat st;
    bool ours = mine.unnamed >= 0 ? fstat(mine.unnamed, &st) == 0 && st.st_nlink == 1
                                  : has_two_links(mine.name);
    if (ours) return 1;
    report.note("%s: %s: lock file already used\n", Prog, mine.name);
    return 0;
}

// Reads the holder's process ID from an open lock; 0 with EINVAL and a
// message when the file is empty or does not hold a process ID.
pid_t read_lock_holder(int fd, const char *lock, LockReport &report) {
    char text[32];
    ssize_t length = read(fd, text, sizeof text - 1);
    if (length <= 0) {
        report.note("%s: existing lock file %s without a PID\n", Prog, lock);
        errno = EINVAL;
        return 0;
    }
    text[length] = '\0';
    pid_t pid;
    if (get_pid(text, &pid) == 0) {
        report.note("%s: existing lock file %s with an invalid PID '%s'\n", Prog, lock, text);
        errno = EINVAL;
        return 0;
    }
    return pid;
}

// Why a lock file is not read, or null for a regular file.
const char *unreadable_type(const struct stat &st) {
    if (S_ISREG(st.st_mode)) return nullptr;
    return S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
}

// Opens an existing lock to read its holder's ID. Only a regular file is
// read, and a link is not followed: a FIFO or device could block the read
// for ever, or act when opened, so the type is looked at before the open
// and checked again on what was opened. -1 with errno when it cannot be
// opened; `why` set (and -1) when it is no regular file.
int open_existing_lock(const char *lock, const char *&why) {
    why = nullptr;
    struct stat st;
    if (lstat(lock, &st) != 0) return -1;
    if ((why = unreadable_type(st)) != nullptr) return -1;
    UniqueFd fd(open(lock, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return -1;
    if ((why = unreadable_type(st)) != nullptr) return -1;
    return fd.release();
}

// Our link failed because a lock exists: refuse when its holder runs, take
// it over when not. The result of the attempt, or none when the lock changed
// hands while we looked and is worth another look.
std::optional<int> examine_lock(const tarvik::engine::PidFile &mine, const char *lock,
                                int link_error, LockReport &report) {
    const char *why;
    UniqueFd fd(open_existing_lock(lock, why));
    if (why != nullptr) {
        report.note("%s: %s: %s\n", Prog, lock, why);
        errno = EINVAL;
        return 0;
    }
    if (fd.get() < 0) {
        if (link_error == EEXIST && errno == ENOENT) return std::nullopt;  // released meanwhile
        if (link_error != EEXIST) {
            // No lock stands in the way: the link itself is impossible here.
            report.note("%s: cannot get lock %s: %s\n", Prog, lock, strerror(link_error));
            errno = link_error;
            return 0;
        }
        report.note("%s: %s: %s\n", Prog, lock, strerror(errno));
        errno = EINVAL;
        return 0;
    }
    pid_t holder = read_lock_holder(fd.get(), lock, report);
    if (holder == 0) return 0;
    if (kill(holder, 0) == 0) {
        report.note("%s: lock %s already used by PID %lu\n", Prog, lock,
                    static_cast<unsigned long>(holder));
        errno = EEXIST;
        return 0;
    }
    switch (tarvik::engine::replace_stale_lock(fd.get(), mine, lock)) {
        case Takeover::taken:
            return confirm_link(mine, report);
        case Takeover::lost:
            return std::nullopt;
        case Takeover::failed:
            break;
    }
    report.note("%s: cannot get lock %s: %s\n", Prog, lock, strerror(errno));
    return 0;
}

// Links the lock to our PID file, or takes over a stale one.
int link_lock(const tarvik::engine::PidFile &mine, const char *lock, LockReport &report) {
    for (int look = 0; look < kLockLooks; ++look) {
        if (tarvik::engine::link_pid_file(mine, lock) == 0) return confirm_link(mine, report);
        if (std::optional<int> result = examine_lock(mine, lock, errno, report)) return *result;
    }
    // Other processes keep taking and releasing it: as busy as a live holder.
    report.note("%s: cannot get lock %s: %s\n", Prog, lock, strerror(EEXIST));
    errno = EEXIST;
    return 0;
}

int take_lock_file_reporting(const char *file, const char *lock, LockReport &report) {
    UniqueFd unnamed(open_unnamed_pid_file(file));
    const tarvik::engine::PidFile mine{file, unnamed.get()};
    bool written = mine.unnamed >= 0 ? write_pid(mine.unnamed, file, report)
                                     : write_named_pid_file(file, report);
    if (!written) return 0;
    TARVIK_WRITEBACK_STEP(pid_written);
    int result = link_lock(mine, lock, report);
    int saved = errno;
    if (mine.unnamed < 0) unlink(file);
    errno = saved;
    return result;
}

// Whether a file beside the database holds exactly what a locker writes to
// its PID file: the process ID of its name and a NUL byte.
bool is_pid_file_of(int dir, const char *name, const char *pid_text) {
    const size_t length = std::strlen(pid_text) + 1;
    auto is_pid_sized = [length](const struct stat &st) {
        return S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == length;
    };
    // Looked at before it is opened: opening a device may do something.
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_pid_sized(st)) return false;
    UniqueFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !is_pid_sized(st)) return false;
    char text[32];
    return read(fd.get(), text, sizeof text) == static_cast<ssize_t>(length) &&
           std::memcmp(text, pid_text, length) == 0;
}

// A locker killed while its PID file had a name (where the file system has
// no unnamed files, or a locker that does not use them) leaves FILE.<pid>
// behind. The next one to take the lock removes those of processes that no
// longer run; a file that is named so but holds anything else is not ours
// to remove.
void remove_dead_pid_files(const char *filename) {
    char dir_name[PATH_MAX];
    if (!tarvik::engine::parent_directory(filename, dir_name)) return;
    const char *slash = std::strrchr(filename, '/');
    const char *base = slash != nullptr ? slash + 1 : filename;
    const size_t base_length = std::strlen(base);
    DIR *dir = opendir(dir_name);
    if (dir == nullptr) return;
    while (const dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strncmp(name, base, base_length) != 0 || name[base_length] != '.') continue;
        const char *pid_text = name + base_length + 1;
        pid_t pid;
        if (std::strspn(pid_text, "0123456789") != std::strlen(pid_text) ||
            get_pid(pid_text, &pid) == 0 || pid == getpid())
            continue;
        // EPERM: it runs, under another user.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (is_pid_file_of(dirfd(dir), name, pid_text)) unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

int lock_attempt(commonio_db *db, LockReport &report) {
    if (db->locked) return 1;
    // Sized for the longest name a handle holds, so no name is ever cut.
    char file[sizeof db->filename + 24];
    char lock[sizeof db->filename + 8];
    snprintf(file, sizeof file, "%s.%lu", db->filename, static_cast<unsigned long>(getpid()));
    snprintf(lock, sizeof lock, "%s.lock", db->filename);
    if (take_lock_file_reporting(file, lock, report) == 0) return 0;
    db->locked = true;
    ++held_lock_count;
    remove_dead_pid_files(db->filename);
    return 1;
}

}  // namespace

namespace tarvik::engine {

LockWait set_lock_wait(LockWait wait) {
    LockWait previous = g_lock_wait;
    g_lock_wait = wait;
    return previous;
}

int link_pid_file(const PidFile &pid_file, const char *lock) {
    if (pid_file.unnamed < 0) return link(pid_file.name, lock);
    return linkat(AT_FDCWD, ProcFdName(pid_file.unnamed).text, AT_FDCWD, lock, AT_SYMLINK_FOLLOW);
}

UnnamedOpen set_unnamed_open(UnnamedOpen open_unnamed) {
    UnnamedOpen previous = g_open_unnamed;
    g_open_unnamed = open_unnamed;
    return previous;
}

// Every process that found this lock stale holds it open, so its inode
// cannot be reused while they compare it with the path. The flock lets one
// of them at a time compare and replace; whoever comes after finds another
// file (or none) at the path and backs off. Held until `stale` is closed.
Takeover replace_stale_lock(int stale, const PidFile &mine, const char *lock) {
    if (flock(stale, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Takeover::lost : Takeover::failed;
    }
    struct stat opened, named;
    if (fstat(stale, &opened) != 0) return Takeover::failed;
    if (lstat(lock, &named) != 0) return errno == ENOENT ? Takeover::lost : Takeover::failed;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return Takeover::lost;
    if (unlink(lock) != 0) return Takeover::failed;
    // A new locker may have linked in the moment the path was free: it runs.
    if (link_pid_file(mine, lock) != 0) return errno == EEXIST ? Takeover::lost : Takeover::failed;
    return Takeover::taken;
}

}  // namespace tarvik::engine

extern "C" bool has_two_links(const char *file) {
    struct stat st;
    return stat(file, &st) == 0 && st.st_nlink == 2;
}

// Zero and negative numbers are refused: the null signal would address a
// process group, so a lock naming one could never be found stale.
extern "C" int get_pid(const char *text, pid_t *pid) {
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 1 || value > INT_MAX) return 0;
    *pid = static_cast<pid_t>(value);
    return 1;
}

extern "C" int take_lock_file(const char *file, const char *lock, bool log) {
    LockReport report;
    int result = take_lock_file_reporting(file, lock, report);
    if (result == 0 && log) report.write();
    return result;
}

extern "C" int commonio_lock_nowait(commonio_db *db, bool log) {
    LockReport report;
    int result = lock_attempt(db, report);
    if (result == 0 && log) report.write();
    return result;
}

namespace tarvik::engine {
LockTry try_lock(commonio_db *db, bool last) {
    LockReport report;
    if (lock_attempt(db, report) != 0) return LockTry::locked;
    // Only a lock held by a live process can come free by waiting: it is
    // reported once, when no attempt is left.
    bool busy = errno == EEXIST;
    if (!busy || last) report.write();
    return busy ? LockTry::busy : LockTry::failed;
}
}  // namespace tarvik::engine

extern "C" int commonio_lock(commonio_db *db) {
    // Only the superuser may wait for another holder; others would be
    // refused by the file permissions on every attempt anyway.
    if (geteuid() != 0) {
        if (commonio_lock_nowait(db, false) != 0) return 1;
        fprintf(tarvik_logfd, "%s: Permission denied.\n", Prog);
        return 0;
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (attempt > 0) g_lock_wait(1);
        switch (tarvik::engine::try_lock(db, attempt == kLockAttempts - 1)) {
            case tarvik::engine::LockTry::locked:
                return 1;
            case tarvik::engine::LockTry::failed:
                return 0;
            case tarvik::engine::LockTry::busy:
                break;
        }
    }
    return 0;
}

extern "C" int commonio_unlock(commonio_db *db) {
    if (db->is_open) {
        // Unwritten changes are discarded: unlocking never writes back.
        db->read_only = true;
        commonio_close(db);
    }
    if (!db->locked) return 0;
    TARVIK_WRITEBACK_STEP(before_unlock);
    db->locked = false;
    char lock[sizeof db->filename + 8];
    snprintf(lock, sizeof lock, "%s.lock", db->filename);
    unlink(lock);
    drop_lock_count();
    return 1;
}

extern "C" void drop_lock_count(void) {
    if (held_lock_count <= 0) return;
    --held_lock_count;
    if (held_lock_count == 0 && cache_flush_pending) {
        flush_sssd_cache(SSSD_DB_PASSWD | SSSD_DB_GROUP);
        cache_flush_pending = false;
    }
}
