// Writing a changed database back: backup, temporary file with the old
// owner and mode, sync, rename over the original, then the cache flush.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/internal.hpp"
#include "tarvik/common.h"
#include "tarvik/paths.h"

extern "C" {
bool cache_flush_pending = false;
}

namespace {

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
bool sync_parent_directory(const char *path) {
    char dir[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else {
        size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (length >= sizeof dir) return false;
        std::memcpy(dir, path, length);
        dir[length] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool copy_stream(FILE *from, FILE *to) {
    char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, from)) > 0) {
        if (fwrite(block, 1, n, to) != n) return false;
    }
    return feof(from) && !ferror(from);
}

// Writes the new content to the temporary file and closes it; every step is
// attempted so that the stream is always closed, and any failure counts.
bool write_temporary(const commonio_db *db, FILE *fp) {
    static char buffer[1 << 16];
    setvbuf(fp, buffer, _IOFBF, sizeof buffer);
    // Single-threaded: a lock per written line would cost more than the line.
    __fsetlocking(fp, FSETLOCKING_BYCALLER);
    bool ok = write_all(db) == 0;
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    return ok;
}

// Copies the current file aside and gives the caller the status that the
// new file is to carry. False when the original may not be replaced.
bool back_up_current(commonio_db *db, struct stat *sb) {
    if (fstat(fileno(db->fp), sb) != 0) {
        fclose(db->fp);
        db->fp = nullptr;
        return false;
    }
    NameBuffer backup;
    snprintf(backup, sizeof backup, "%s-", db->filename);
    bool ok = write_backup(backup, db->fp) == 0;
    ok = fclose(db->fp) == 0 && ok;
    db->fp = nullptr;
    return ok;
}

bool replace_file(commonio_db *db) {
    if (db->ops->close_hook != nullptr && !db->ops->close_hook()) {
        // Nothing is written, but the handle must not keep the stream open.
        if (db->fp != nullptr) fclose(db->fp);
        db->fp = nullptr;
        return false;
    }

    struct stat sb = {};
    if (db->fp != nullptr) {
        if (!back_up_current(db, &sb)) return false;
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
    bool written = write_temporary(db, fp);
    db->fp = nullptr;
    if (!written) {
        unlink(temporary);
        return false;
    }

    char resolved[PATH_MAX];
    const char *target = rename_target(db->filename, resolved);
    if (rename(temporary, target) != 0) return false;
    cache_flush_pending = true;
    return sync_parent_directory(target);
}

}  // namespace

namespace tarvik::engine {
int write_back(commonio_db *db) {
    bool ok = replace_file(db);
    free_entries(db);
    return ok ? 1 : 0;
}
}  // namespace tarvik::engine

extern "C" int write_backup(const char *backup, FILE *fp) {
    struct stat sb;
    if (fstat(fileno(fp), &sb) != 0) return -1;
    FILE *bkfp = open_with_perms(backup, "w", &sb);
    if (bkfp == nullptr) return -1;

    bool complete = fseek(fp, 0, SEEK_SET) == 0 && copy_stream(fp, bkfp);
    if (!complete || fflush(bkfp) != 0) {
        fclose(bkfp);
        return -1;
    }
    if (fsync(fileno(bkfp)) != 0) {
        fclose(bkfp);
        return -1;
    }
    if (fclose(bkfp) != 0) return -1;

    // The backup keeps the old file's times so it reads as the old version.
    const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    utimensat(AT_FDCWD, backup, times, 0);
    return 0;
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
            if (!tarvik::engine::write_line(db, entry)) return -1;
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
