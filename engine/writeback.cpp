// Writing a changed database back: backup, temporary file with the old
// owner, mode and extended attributes, sync, rename over the original, then
// the cache flush.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal.hpp"
#include "platform/kernel_copy.hpp"
#include "tarvik/common.h"
#include "tarvik/paths.h"

extern "C" {
bool cache_flush_pending = false;
}

namespace {

tarvik::engine::SyncCall g_sync = fsync;

tarvik::engine::CopyCall g_copy = tarvik::platform::raw_copy_file_range;

// Name buffers hold the longest file name a handle can carry plus a suffix.
using NameBuffer = char[sizeof(commonio_db::filename) + 8];

// A database file that is a symbolic link stays one: its target is replaced.
// Returns the path to rename onto: `name` itself or `resolved`.
const char *rename_target(const char *name, char (&resolved)[PATH_MAX]) {
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (realpath(name, resolved) != nullptr) return resolved;
        perror("realpath in lrename()");
    }
    return name;
}

// The rename itself is only durable once the directory entry is on disk.
// Some file systems cannot sync a directory at all (EINVAL, or EROFS, the
// other answer for "no sync here"); the file is already replaced then, and
// calling that a failure would make the caller repeat a completed change.
bool sync_parent_directory(const char *path) {
    char dir[PATH_MAX];
    if (!tarvik::engine::parent_directory(path, dir)) return false;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = g_sync(fd) == 0 || errno == EINVAL || errno == EROFS;
    return close(fd) == 0 && ok;
}

// The kernel copies within the file system, without a round trip of every
// byte through this process, where it can. Where it cannot (an older
// kernel, another file system, a special file) the bytes go through a
// buffer from where the kernel stopped.
bool copy_file(int from, int to) {
    off64_t at = 0;
    for (;;) {
        ssize_t n = g_copy(from, &at, to, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0 && at > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        // Nothing copied: no more, or a file the call does not see into.
        if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            break;
        return false;
    }
    char block[65536];
    for (;;) {
        ssize_t n = pread(from, block, sizeof block, at);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        for (const char *left = block; n > 0;) {
            ssize_t put = write(to, left, static_cast<size_t>(n));
            if (put < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            left += put;
            n -= put;
        }
    }
}

// Reads a value of unknown size through `call(buffer, size)`, which behaves
// like getxattr; the size may grow between asking and reading (ERANGE).
template <typename Call>
ssize_t read_sized(Call call, std::string &out) {
    for (;;) {
        ssize_t size = call(nullptr, 0);
        if (size <= 0) {
            out.clear();
            return size;
        }
        out.resize(static_cast<size_t>(size));
        ssize_t got = call(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<size_t>(got));
            return got;
        }
        if (errno != ERANGE) return -1;
    }
}

// The extended attributes of the file being replaced; its security label is
// one, and a file that loses it may become unreadable to confined services.
class Xattrs {
  public:
    // False when they cannot be read: replacing the file would drop them.
    bool read(int fd) {
        items_.clear();
        std::string names;
        if (read_sized([fd](char *buf, size_t size) { return flistxattr(fd, buf, size); }, names) <
            0) {
            return errno == ENOTSUP;  // a file system without attributes
        }
        for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
            const char *name = names.c_str() + at;
            std::string value;
            auto get = [fd, name](char *buf, size_t size) {
                return fgetxattr(fd, name, buf, size);
            };
            if (read_sized(get, value) < 0) {
                if (errno == ENODATA) continue;  // removed meanwhile
                return false;
            }
            items_.emplace_back(name, std::move(value));
        }
        return true;
    }

    // Sets them on a new file whose content is already written (writing
    // would strip a file capability again). An attribute the process may not
    // set (a security or trusted one, for an unprivileged caller) is skipped;
    // any other failure is one. `mode` is the new file's mode: an access ACL
    // among the attributes would bring back the bits it must not have.
    bool apply(int fd, mode_t mode) const {
        if (items_.empty()) return true;
        for (const auto &[name, value] : items_) {
            if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
            if (errno != EPERM && errno != EACCES && errno != ENOTSUP) return false;
        }
        return fchmod(fd, mode & 0664) == 0;
    }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Fills a new backup from the current file and closes it; false on any
// failure, the backup then being incomplete.
bool fill_backup(FILE *current, FILE *backup, mode_t mode) {
    Xattrs xattrs;
    // Read by offset from the start, whatever the current stream holds;
    // written to the backup's descriptor, whose new stream holds nothing.
    bool ok = copy_file(fileno(current), fileno(backup)) && xattrs.read(fileno(current)) &&
              xattrs.apply(fileno(backup), mode) && g_sync(fileno(backup)) == 0;
    return fclose(backup) == 0 && ok;
}

// Writes the new content to the temporary file and closes it; every step is
// attempted so that the stream is always closed, and any failure counts.
bool write_temporary(const commonio_db *db, FILE *fp, const Xattrs &xattrs, mode_t mode) {
    static char buffer[1 << 16];
    setvbuf(fp, buffer, _IOFBF, sizeof buffer);
    // Single-threaded: a lock per written line would cost more than the line.
    __fsetlocking(fp, FSETLOCKING_BYCALLER);
    bool ok = write_all(db) == 0;
    ok = fflush(fp) == 0 && ok;
    if (ok) TARVIK_WRITEBACK_STEP(temporary_written);
    ok = ok && xattrs.apply(fileno(fp), mode);
    ok = g_sync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    return ok;
}

// Copies the current file aside and gives the caller the status and the
// attributes that the new file is to carry. False when the original may not
// be replaced.
bool back_up_current(commonio_db *db, struct stat *sb, Xattrs *xattrs) {
    FILE *current = db->fp;
    db->fp = nullptr;
    if (fstat(fileno(current), sb) != 0) {
        fclose(current);
        return false;
    }
    NameBuffer backup;
    snprintf(backup, sizeof backup, "%s-", db->filename);
    bool ok = write_backup(backup, current) == 0 && xattrs->read(fileno(current));
    if (ok) TARVIK_WRITEBACK_STEP(backed_up);
    return fclose(current) == 0 && ok;
}

bool replace_file(commonio_db *db) {
    if (db->ops->close_hook != nullptr && !db->ops->close_hook()) {
        // Nothing is written, but the handle must not keep the stream open.
        if (db->fp != nullptr) fclose(db->fp);
        db->fp = nullptr;
        return false;
    }

    struct stat sb = {};
    Xattrs xattrs;
    if (db->fp != nullptr) {
        if (!back_up_current(db, &sb, &xattrs)) return false;
    } else {
        sb.st_mode = db->default_mode;
        sb.st_uid = db->default_uid;
        sb.st_gid = db->default_gid;
    }

    NameBuffer temporary;
    snprintf(temporary, sizeof temporary, "%s+", db->filename);
    FILE *fp = open_with_perms(temporary, "w", &sb);
    if (fp == nullptr) return false;
    db->fp = fp;
    bool written = write_temporary(db, fp, xattrs, sb.st_mode);
    db->fp = nullptr;
    if (!written) {
        unlink(temporary);
        return false;
    }

    char resolved[PATH_MAX];
    const char *target = rename_target(db->filename, resolved);
    TARVIK_WRITEBACK_STEP(before_rename);
    if (rename(temporary, target) != 0) return false;
    TARVIK_WRITEBACK_STEP(renamed);
    cache_flush_pending = true;
    return sync_parent_directory(target);
}

}  // namespace

namespace tarvik::engine {
bool parent_directory(const char *path, char (&dir)[PATH_MAX]) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(dir, ".");
        return true;
    }
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof dir) return false;
    std::memcpy(dir, path, length);
    dir[length] = '\0';
    return true;
}

int write_back(commonio_db *db) {
    bool ok = replace_file(db);
    free_entries(db);
    return ok ? 1 : 0;
}

SyncCall set_sync_call(SyncCall sync) {
    SyncCall previous = g_sync;
    g_sync = sync;
    return previous;
}

CopyCall set_copy_call(CopyCall copy) {
    CopyCall previous = g_copy;
    g_copy = copy;
    return previous;
}

#ifdef TARVIK_WRITEBACK_STEPS
namespace {
StepHook g_step_hook = nullptr;
}

StepHook set_step_hook(StepHook hook) {
    StepHook previous = g_step_hook;
    g_step_hook = hook;
    return previous;
}

void pass_step(WritebackStep step) {
    if (g_step_hook != nullptr) g_step_hook(step);
}
#endif
}  // namespace tarvik::engine

// The copy is made under a temporary name and renamed into place, so the
// backup is always a whole earlier version, also when the disk fills during
// the copy. The caller holds the database lock, so the name is ours alone.
extern "C" int write_backup(const char *backup, FILE *fp) {
    struct stat sb;
    if (fstat(fileno(fp), &sb) != 0) return -1;
    char temporary[PATH_MAX];
    if (snprintf(temporary, sizeof temporary, "%s+", backup) >=
        static_cast<int>(sizeof temporary)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Left over by a crash; opening it would follow a link planted there.
    if (unlink(temporary) != 0 && errno != ENOENT) return -1;
    FILE *bkfp = open_with_perms(temporary, "w", &sb);
    if (bkfp == nullptr) return -1;

    if (fill_backup(fp, bkfp, sb.st_mode)) {
        // The backup keeps the old file's times so it reads as the old version.
        const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
        utimensat(AT_FDCWD, temporary, times, 0);
        if (rename(temporary, backup) == 0) return 0;
    }
    int saved = errno;
    unlink(temporary);
    errno = saved;
    return -1;
}

extern "C" FILE *open_with_perms(const char *name, const char *mode, const struct stat *sb) {
    // Created with no permission bits, so nobody can open it before its owner
    // and mode are right.
    mode_t mask = umask(0777);
    FILE *fp = fopen(name, mode);
    umask(mask);
    if (fp == nullptr) return nullptr;

    int fd = fileno(fp);
    if (fchown(fd, sb->st_uid, sb->st_gid) != 0 || fchmod(fd, sb->st_mode & 0664) != 0) {
        fclose(fp);
        unlink(name);
        return nullptr;
    }
    return fp;
}

extern "C" int write_all(const commonio_db *db) {
    for (const commonio_entry *entry = db->head; entry != nullptr; entry = entry->next) {
        if (entry->changed) {
            if (db->ops->put(entry->eptr, db->fp) != 0) return -1;
        } else if (entry->line != nullptr) {
            if (!tarvik::engine::write_lines(db, entry)) return -1;
        }
    }
    return 0;
}

extern "C" int lrename(const char *oldname, const char *newname) {
    char resolved[PATH_MAX];
    return rename(oldname, rename_target(newname, resolved));
}

extern "C" int flush_sssd_cache(int selection) {
    char option[4] = "-";
    size_t length = 1;
    if (selection & SSSD_DB_PASSWD) option[length++] = 'U';
    if (selection & SSSD_DB_GROUP) option[length++] = 'G';
    if (length == 1) return 0;
    option[length] = '\0';

    const char *argv[] = {"", option, nullptr};
    const char *envp[] = {nullptr};
    // Most devices have no sss_cache: finding that out by forking a process
    // that may hold a whole loaded database costs more than this check.
    if (access(TARVIK_PATH_SSS_CACHE, F_OK) != 0 && errno == ENOENT) return 0;
    int status = 0;
    if (run_command(TARVIK_PATH_SSS_CACHE, argv, envp, &status) != 0) {
        tarvik_syslog(LOG_WARNING, "%s: Failed to flush the sssd cache.", Prog);
        return -1;
    }
    if (!WIFEXITED(status)) {
        tarvik_syslog(LOG_WARNING, "%s: sss_cache did not terminate normally (signal %d)", Prog,
                      status & 0x7f);
        return -1;
    }
    int code = WEXITSTATUS(status);
    if (code == 127 || code == 0) return 0;  // 127: the tool is not installed
    tarvik_syslog(LOG_WARNING, "%s: sss_cache exited with status %d", Prog, code);
    tarvik_syslog(LOG_WARNING, "%s: Failed to flush the sssd cache.", Prog);
    return -1;
}
