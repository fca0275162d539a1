// A FUSE file system for the fault tests: it passes every operation through
// to a backing directory, except that writes, syncs or closes of the chosen
// files fail with EIO, as a dying disk's (or a network file system's) would.
//
//   tarvik_failing_fs BACKING MOUNTPOINT OPERATION NAME
//
// OPERATION is "write", "fsync", "close" or "none"; NAME is the last path component
// of the files it hits, or "*" for every file. The file system is mounted in
// a mount namespace of its own, so it goes away with this process whatever
// happens to the test; others reach it through /proc/PID/root. Prints
// "ready" on standard output once mounted. Exits with status 77 when this
// machine cannot mount it (no /dev/fuse, no right to mount).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kCannotMount = 77;

int g_backing = -1;
std::string g_failing_operation, g_failing_name;

// Paths arrive as "/name"; the backing directory's calls take them relative.
const char *relative(const char *path) {
    return path[1] == '\0' ? "." : path + 1;
}

bool hits(const char *operation, const char *path) {
    if (g_failing_operation != operation) return false;
    const char *slash = std::strrchr(path, '/');
    return g_failing_name == "*" || g_failing_name == (slash != nullptr ? slash + 1 : path);
}

// What an open file carries: its descriptor and the faults it is chosen for,
// decided from its name when it is opened.
struct Handle {
    int fd;
    bool failing_write, failing_fsync, failing_close;
};

Handle *handle_of(const fuse_file_info *fi) {
    return reinterpret_cast<Handle *>(static_cast<uintptr_t>(fi->fh));
}

int result(int value) {
    return value < 0 ? -errno : value;
}

int keep(const char *path, int fd, fuse_file_info *fi) {
    if (fd < 0) return -errno;
    fi->fh = reinterpret_cast<uintptr_t>(
        new Handle{fd, hits("write", path), hits("fsync", path), hits("close", path)});
    return 0;
}

void *fs_init(fuse_conn_info *, fuse_config *cfg) {
    // Every answer comes from the backing directory at the moment asked: the
    // lock's link count and a file replaced by rename must be seen at once.
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // An unlinked open file must not linger as a hidden file beside the
    // database: the tests count the files left behind.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    if (fi != nullptr) return result(fstat(handle_of(fi)->fd, st));
    return result(fstatat(g_backing, relative(path), st, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char *path, char *buffer, size_t size) {
    ssize_t length = readlinkat(g_backing, relative(path), buffer, size - 1);
    if (length < 0) return -errno;
    buffer[length] = '\0';
    return 0;
}

int fs_mkdir(const char *path, mode_t mode) {
    return result(mkdirat(g_backing, relative(path), mode));
}

int fs_unlink(const char *path) {
    return result(unlinkat(g_backing, relative(path), 0));
}

int fs_rmdir(const char *path) {
    return result(unlinkat(g_backing, relative(path), AT_REMOVEDIR));
}

int fs_symlink(const char *target, const char *path) {
    return result(symlinkat(target, g_backing, relative(path)));
}

int fs_rename(const char *from, const char *to, unsigned int flags) {
    return result(renameat2(g_backing, relative(from), g_backing, relative(to), flags));
}

int fs_link(const char *from, const char *to) {
    return result(linkat(g_backing, relative(from), g_backing, relative(to), 0));
}

int fs_chmod(const char *path, mode_t mode, fuse_file_info *fi) {
    if (fi != nullptr) return result(fchmod(handle_of(fi)->fd, mode));
    return result(fchmodat(g_backing, relative(path), mode, 0));
}

int fs_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
    if (fi != nullptr) return result(fchown(handle_of(fi)->fd, uid, gid));
    return result(fchownat(g_backing, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi) {
    if (fi != nullptr) return result(ftruncate(handle_of(fi)->fd, size));
    int fd = openat(g_backing, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int done = result(ftruncate(fd, size));
    close(fd);
    return done;
}

int fs_utimens(const char *path, const timespec times[2], fuse_file_info *fi) {
    if (fi != nullptr) return result(futimens(handle_of(fi)->fd, times));
    return result(utimensat(g_backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int fs_open(const char *path, fuse_file_info *fi) {
    return keep(path, openat(g_backing, relative(path), fi->flags | O_CLOEXEC), fi);
}

int fs_create(const char *path, mode_t mode, fuse_file_info *fi) {
    return keep(path, openat(g_backing, relative(path), fi->flags | O_CREAT | O_CLOEXEC, mode), fi);
}

int fs_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
    ssize_t got = pread(handle_of(fi)->fd, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int fs_write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
    if (handle_of(fi)->failing_write) return -EIO;
    ssize_t put = pwrite(handle_of(fi)->fd, buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int fs_statfs(const char *, struct statvfs *st) {
    return result(fstatvfs(g_backing, st));
}

// Each close of a descriptor; its error is what close() returns.
int fs_flush(const char *, fuse_file_info *fi) {
    return handle_of(fi)->failing_close ? -EIO : 0;
}

int fs_release(const char *, fuse_file_info *fi) {
    Handle *handle = handle_of(fi);
    close(handle->fd);
    delete handle;
    return 0;
}

int fs_fsync(const char *, int datasync, fuse_file_info *fi) {
    if (handle_of(fi)->failing_fsync) return -EIO;
    return result(datasync != 0 ? fdatasync(handle_of(fi)->fd) : fsync(handle_of(fi)->fd));
}

int fs_opendir(const char *path, fuse_file_info *fi) {
    return keep(path, openat(g_backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC), fi);
}

int fs_readdir(const char *, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *fi,
               fuse_readdir_flags) {
    // A stream of its own, from the start, for every listing.
    int fd = openat(handle_of(fi)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -EIO;
    }
    while (const dirent *entry = readdir(dir)) {
        if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    closedir(dir);
    return 0;
}

int fs_fsyncdir(const char *, int, fuse_file_info *fi) {
    return result(fsync(handle_of(fi)->fd));
}

fuse_operations operations() {
    fuse_operations ops = {};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_release;
    ops.fsyncdir = fs_fsyncdir;
    return ops;
}

// A mount namespace whose mounts nobody else sees, nor sees go.
bool enter_own_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "cannot make a mount namespace: %s\n", std::strerror(errno));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "cannot make the mounts private: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT write|fsync|close|none NAME\n", argv[0]);
        return 2;
    }
    g_failing_operation = argv[3];
    g_failing_name = argv[4];
    g_backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_backing < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // Modes arrive already masked by the caller's umask.
    umask(0);
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        std::fprintf(stderr, "cannot open /dev/fuse: %s\n", std::strerror(errno));
        return kCannotMount;
    }
    close(device);
    if (!enter_own_mount_namespace()) return kCannotMount;

    char *fuse_argv[] = {argv[0], nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
    const fuse_operations ops = operations();
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (fs == nullptr) return 1;
    if (fuse_mount(fs, argv[2]) != 0) {
        std::fprintf(stderr, "cannot mount a FUSE file system at %s\n", argv[2]);
        fuse_destroy(fs);
        return kCannotMount;
    }
    fuse_session *session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    std::printf("ready\n");
    std::fflush(stdout);
    int status = fuse_loop(fs);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return status < 0 ? 1 : 0;
}
