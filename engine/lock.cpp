// Lock files: "<file>.lock", created atomically as a hard link to a
// per-process file that holds the locker's process ID.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/internal.hpp"
#include "tarvik/common.h"

extern "C" {
int held_lock_count = 0;
}

namespace {

constexpr int kLockAttempts = 15;

void sleep_seconds(unsigned seconds) {
    sleep(seconds);
}
tarvik::engine::LockWait g_lock_wait = sleep_seconds;

void log_if(bool log, const char *format, const char *a, const char *b = nullptr) {
    if (log) fprintf(tarvik_logfd, format, Prog, a, b);
}

// Writes this process's ID and its NUL byte to a new PID file and makes it
// durable. Returns false (PID file removed) after logging the failure.
bool write_pid_file(const char *file, bool log) {
    int fd = open(file, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) {
        log_if(log, "%s: %s: %s\n", file, strerror(errno));
        return false;
    }
    char text[32];
    int length = snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(getpid())) + 1;
    if (write(fd, text, length) != length) {
        log_if(log, "%s: %s file write error: %s\n", file, strerror(errno));
        close(fd);
        unlink(file);
        return false;
    }
    if (fdatasync(fd) == -1) {
        log_if(log, "%s: %s file sync error: %s\n", file, strerror(errno));
        close(fd);
        unlink(file);
        return false;
    }
    close(fd);
    return true;
}

// The link count proves that the lock we linked is our own PID file.
int confirm_link(const char *file, bool log) {
    if (has_two_links(file)) return 1;
    log_if(log, "%s: %s: lock file already used\n", file);
    return 0;
}

// Reads the holder's process ID from an existing lock; 0 with EINVAL and a
// message when the file is unreadable, empty or not a process ID.
pid_t read_lock_holder(const char *lock, bool log) {
    int fd = open(lock, O_RDWR);
    if (fd < 0) {
        log_if(log, "%s: %s: %s\n", lock, strerror(errno));
        errno = EINVAL;
        return 0;
    }
    char text[32];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        log_if(log, "%s: existing lock file %s without a PID\n", lock);
        errno = EINVAL;
        return 0;
    }
    text[length] = '\0';
    pid_t pid;
    if (get_pid(text, &pid) == 0) {
        log_if(log, "%s: existing lock file %s with an invalid PID '%s'\n", lock, text);
        errno = EINVAL;
        return 0;
    }
    return pid;
}

// The lock exists: take it over when its holder no longer runs.
int take_over_stale_lock(const char *file, const char *lock, bool log) {
    pid_t holder = read_lock_holder(lock, log);
    if (holder == 0) return 0;
    if (kill(holder, 0) == 0) {
        if (log) {
            fprintf(tarvik_logfd, "%s: lock %s already used by PID %lu\n", Prog, lock,
                    static_cast<unsigned long>(holder));
        }
        errno = EEXIST;
        return 0;
    }
    if (unlink(lock) != 0) {
        log_if(log, "%s: cannot get lock %s: %s\n", lock, strerror(errno));
        return 0;
    }
    if (link(file, lock) == 0) return confirm_link(file, log);
    log_if(log, "%s: cannot get lock %s: %s\n", lock, strerror(errno));
    return 0;
}

}  // namespace

namespace tarvik::engine {
LockWait set_lock_wait(LockWait wait) {
    LockWait previous = g_lock_wait;
    g_lock_wait = wait;
    return previous;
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
    if (!write_pid_file(file, log)) return 0;
    int result;
    if (link(file, lock) == 0) {
        result = confirm_link(file, log);
    } else {
        int saved;
        result = take_over_stale_lock(file, lock, log);
        saved = errno;
        unlink(file);
        errno = saved;
        return result;
    }
    unlink(file);
    return result;
}

extern "C" int commonio_lock_nowait(commonio_db *db, bool log) {
    if (db->locked) return 1;
    // Sized for the longest name a handle holds, so no name is ever cut.
    char file[sizeof db->filename + 24];
    char lock[sizeof db->filename + 8];
    snprintf(file, sizeof file, "%s.%lu", db->filename, static_cast<unsigned long>(getpid()));
    snprintf(lock, sizeof lock, "%s.lock", db->filename);
    if (take_lock_file(file, lock, log) == 0) return 0;
    db->locked = true;
    ++held_lock_count;
    return 1;
}

extern "C" int commonio_lock(commonio_db *db) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (attempt > 0) g_lock_wait(1);
        if (commonio_lock_nowait(db, attempt == kLockAttempts - 1) != 0) return 1;
        // Only the superuser may wait for another holder; others would be
        // refused by the file permissions on every attempt anyway.
        if (geteuid() != 0) {
            fprintf(tarvik_logfd, "%s: Permission denied.\n", Prog);
            return 0;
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
