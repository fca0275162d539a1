// Copies a directory tree, such as a skeleton into a new home, and hands
// the copies over to their new owner.
//
// The copy runs as root between two trees that others may change while it
// runs: the source may be writable by someone, and the destination belongs
// to its new owner as soon as its first entry is handed over. Every step is
// therefore taken relative to a directory descriptor already checked, never
// through a path: a source is opened without following a link and must be
// what lstat saw; a destination is created with the exclusive *at calls
// and, where a name must be opened again, must still be the object just
// made. Owners, permissions, attributes and times are set on descriptors.
// Where a library call takes only a path, it gets /proc/self/fd/N of a
// descriptor, which names exactly the object that descriptor holds.
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kernel_copy.hpp"
#include "tarvik/common.h"
#include "tarvik/util.h"
#include "util/tree_walk.hpp"

namespace {

using tarvik::tree::DirStream;
using tarvik::tree::Fd;

// The owner of a copy: new_id for sources of old_id (any owner when old_id
// is -1), the source's own otherwise; a new_id of -1 keeps the source's.
template <typename Id>
Id new_owner(Id source, Id old_id, Id new_id) {
    constexpr Id any = static_cast<Id>(-1);
    if (new_id == any) return source;
    return old_id == any || source == old_id ? new_id : source;
}

struct Ids {
    uid_t old_uid, new_uid;
    gid_t old_gid, new_gid;
    uid_t uid(const struct stat &st) const { return new_owner(st.st_uid, old_uid, new_uid); }
    gid_t gid(const struct stat &st) const { return new_owner(st.st_gid, old_gid, new_gid); }
};

// A name under which calls that take only paths reach exactly the object
// a descriptor holds (also an O_PATH one, also a symbolic link itself).
class ProcPath {
  public:
    explicit ProcPath(int fd) { std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd); }
    const char *c_str() const { return path_; }

  private:
    char path_[32];
};

// Reports a libacl or libattr failure. One the destination file system
// merely does not support is no failure: errno is cleared, which those
// libraries and copied() below take as success.
__attribute__((format(printf, 2, 3))) void copy_error_report(struct error_context *,
                                                             const char *format, ...) {
    if (errno == EOPNOTSUPP) {
        errno = 0;
        return;
    }
    int saved = errno;
    va_list args;
    va_start(args, format);
    char *message = nullptr;
    if (vasprintf(&message, format, args) < 0) message = nullptr;
    va_end(args);
    bool has_message = message != nullptr && message[0] != '\0';
    std::fprintf(tarvik_logfd, "%s: %s%s%s\n", Prog, has_message ? message : "",
                 has_message ? ": " : "", std::strerror(saved));
    std::free(message);
    errno = saved;
}

bool copied(int result) {
    return result == 0 || errno == 0;
}

// libacl copies the permission bits only; the set-ID and sticky bits (which
// changing the owner clears besides) come after it.
int copy_mode_bits(const char *path, const struct stat &st) {
    if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0) return 0;
    return fchmodat(AT_FDCWD, path, st.st_mode & 07777, 0);
}

// The error context for one entry. Messages name the tree's paths, also
// where a call was given the /proc name of a descriptor.
struct CopyContext {
    error_context base{copy_error_report, quote_shown_name, nullptr};
    const char *proc_names[2] = {nullptr, nullptr};
    const char *shown_names[2] = {nullptr, nullptr};

    static const char *quote_shown_name(error_context *context, const char *name) {
        auto *self = reinterpret_cast<CopyContext *>(context);
        for (int i = 0; i < 2; ++i)
            if (self->proc_names[i] != nullptr && std::strcmp(name, self->proc_names[i]) == 0)
                return self->shown_names[i];
        return name;
    }
};

// Reads a list or value of extended attributes in full, however it grows
// between the size query and the read.
template <typename Read>
bool read_attribute_data(std::vector<char> *data, Read read) {
    for (;;) {
        ssize_t size = read(nullptr, 0);
        if (size < 0) return false;
        data->resize(static_cast<size_t>(size));
        if (size == 0) return true;
        size = read(data->data(), data->size());
        if (size >= 0) {
            data->resize(static_cast<size_t>(size));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The extended attributes of a special file, with libattr's own
// selection. libattr's copies need a descriptor that can be read, which a
// device or socket does not give, or a path that they do not follow, on
// which a /proc name would stand for the /proc entry itself; this copy
// follows the /proc names to the objects.
int copy_attributes_at(const char *from, const char *to, CopyContext *context) {
    error_context *base = &context->base;
    std::vector<char> names, value;
    if (!read_attribute_data(
            &names, [&](char *buffer, size_t size) { return listxattr(from, buffer, size); })) {
        base->error(base, tarvik_gettext("cannot list the attributes of %s"),
                    base->quote(base, from));
        return errno == 0 ? 0 : -1;
    }
    int result = 0;
    for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char *name = &names[at];
        if (!attr_copy_check_permissions(name, base)) continue;
        bool ok = read_attribute_data(
            &value, [&](char *buffer, size_t size) { return getxattr(from, name, buffer, size); });
        if (ok && setxattr(to, name, value.data(), value.size(), 0) == 0) continue;
        base->error(base, tarvik_gettext("cannot copy the attribute %s of %s"), name,
                    base->quote(base, from));
        if (errno != 0) result = -1;
    }
    return result;
}

// Opens what this copy has just made under name in dirfd, without
// following a link, and only while it still is that: of the given type,
// ours, and (a directory aside) without a second name. In a directory of
// the new owner, a fresh name can be exchanged for anything before this.
Fd open_created(int dirfd, const char *name, mode_t type) {
    int flags = type == S_IFDIR ? O_RDONLY | O_DIRECTORY : O_PATH;
    Fd fd(openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return Fd();
    if ((st.st_mode & S_IFMT) != type || st.st_uid != geteuid() ||
        (type != S_IFDIR && st.st_nlink != 1)) {
        errno = ESTALE;
        return Fd();
    }
    return fd;
}

// Opens (O_PATH) the object at path, names below root separated by "/",
// following no symbolic link on the way.
Fd open_beneath(int root, const std::string &path) {
    Fd dir;
    int at = root;
    for (size_t start = 0;;) {
        size_t slash = path.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = path.substr(start, last ? std::string::npos : slash - start);
        Fd next(
            openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
        if (!next || last) return next;
        dir = std::move(next);
        at = dir.get();
        start = slash + 1;
    }
}

bool read_link(int dirfd, const char *name, std::string *target) {
    for (size_t size = 1024;; size *= 2) {
        target->resize(size);
        ssize_t length = readlinkat(dirfd, name, target->data(), size);
        if (length < 0) return false;
        if (static_cast<size_t>(length) < size) {
            target->resize(static_cast<size_t>(length));
            return true;
        }
    }
}

int write_all(int fd, const char *data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t written = pwrite(fd, data, size, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return -1;
        }
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return 0;
}

// Errors of copy_file_range that say only that this pair of files cannot
// use it: older kernels, copies between file systems, special file systems.
bool copy_file_range_unusable(int error) {
    return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF;
}

std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The directory that will hold path, a root the caller names.
std::string parent_of(std::string_view path) {
    path = without_trailing_slashes(path);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    std::string_view parent = without_trailing_slashes(path.substr(0, slash));
    return parent.empty() ? "/" : std::string(parent);
}

// Whether the directory dir is src or lies below it, by what ".." leads
// to rather than by the names, which may pass through links. A copy into
// its own source would go on copying its copies. Where the climb cannot go
// on (a caller without search permission above), the copy goes ahead and
// the depth bound still ends such a copy.
bool lies_within(int dir, const struct stat &src) {
    struct stat st;
    if (fstat(dir, &st) != 0) return false;
    for (Fd up;;) {
        if (tarvik::tree::same_object(st, src)) return true;
        Fd next(openat(up ? up.get() : dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat next_st;
        if (!next || fstat(next.get(), &next_st) != 0) return false;
        if (tarvik::tree::same_object(next_st, st)) return false;  // the root is its own parent
        up = std::move(next);
        st = next_st;
    }
}

struct LinkKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const LinkKey &) const = default;
};

struct LinkKeyHash {
    size_t operator()(const LinkKey &key) const noexcept {
        return std::hash<ino_t>()(key.ino) * 31 + std::hash<dev_t>()(key.dev);
    }
};

// A source file with more than one name, whose first name has been copied.
struct link_name {
    nlink_t count;   // names still to come
    dev_t copy_dev;  // the first copy, to check what its path leads to
    ino_t copy_ino;
    std::string name;  // the first copy's path below the destination root
};

// One copy_tree call. The hard-link records live as long as it: a record
// whose other names lie outside the tree never completes, and must not
// link a later copy (another user's home) to this one.
class TreeCopy {
  public:
    TreeCopy(const char *src_root, const char *dst_root, bool no_xattrs, Ids ids)
        : no_xattrs_(no_xattrs),
          ids_(ids),
          src_path_(src_root),
          dst_path_(dst_root),
          dst_root_length_(dst_path_.size()),
          src_orig_(without_trailing_slashes(src_root)),
          dst_orig_(without_trailing_slashes(dst_root)) {}

    int copy_root_itself();
    int copy_root_contents();

  private:
    // Appends "/name" to the paths shown in messages while an entry is
    // copied.
    class EntryPaths {
      public:
        EntryPaths(TreeCopy &copy, const char *name)
            : copy_(copy), src_length_(copy.src_path_.size()), dst_length_(copy.dst_path_.size()) {
            copy.src_path_.append("/").append(name);
            copy.dst_path_.append("/").append(name);
        }
        ~EntryPaths() {
            copy_.src_path_.resize(src_length_);
            copy_.dst_path_.resize(dst_length_);
        }
        EntryPaths(const EntryPaths &) = delete;
        EntryPaths &operator=(const EntryPaths &) = delete;

      private:
        TreeCopy &copy_;
        size_t src_length_, dst_length_;
    };

    int copy_contents(DirStream &entries, int dst_dir, int level);
    int copy_entry(int src_dir, int dst_dir, const char *name, int level);
    int copy_directory(int src_dir, int dst_dir, const char *name, const struct stat &st,
                       int level);
    int fill_directory(Fd src, int dst, const struct stat &st, int level);
    int hand_over_directory(int src, int dst, const struct stat &st);
    int copy_permissions_at(const ProcPath &from, const ProcPath &to, const struct stat &st,
                            CopyContext *context);
    int copy_attributes_fd(int src, int dst, CopyContext *context);
    int copy_file(int src_dir, int dst_dir, const char *name, const struct stat &st);
    int hand_over_file(int src, int dst, const struct stat &st);
    int copy_data(int src, int dst, const struct stat &st);
    int copy_sparse(int src, int dst);
    int copy_range(int src, int dst, off_t offset, off_t length, bool to_end);
    int copy_special(int src_dir, int dst_dir, const char *name, const struct stat &st);
    int copy_symlink(int src_dir, int dst_dir, const char *name, const struct stat &st);
    void rewrite_target(std::string *target) const;
    link_name *check_link(const struct stat &st);
    int remember_link(const struct stat &st, int copy);
    int make_hard_link(const struct stat &st, link_name &first, int dst_dir, const char *name);

    const bool no_xattrs_;
    const Ids ids_;
    std::string src_path_, dst_path_;  // of the entry at hand, for messages
    const size_t dst_root_length_;
    const std::string_view src_orig_, dst_orig_;  // roots for link targets
    int dst_root_fd_ = -1;
    std::unordered_map<LinkKey, link_name, LinkKeyHash> links_;
    std::vector<char> buffer_;
    bool copy_file_range_usable_ = true;
};

constexpr size_t kBufferSize = 128 * 1024;

struct Times {
    struct timespec at[2];
    explicit Times(const struct stat &st) : at{st.st_atim, st.st_mtim} {}
};

int TreeCopy::copy_root_itself() {
    struct stat st;
    if (lstat(dst_path_.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (lstat(src_path_.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: %s is not a directory"), Prog,
                     src_path_.c_str());
        errno = ENOTDIR;
        return -1;
    }
    Fd src = tarvik::tree::open_seen(AT_FDCWD, src_path_.c_str(), O_RDONLY | O_DIRECTORY, st);
    if (!src) return -1;
    Fd parent(open(parent_of(dst_path_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent && lies_within(parent.get(), st)) {
        errno = EINVAL;
        return -1;
    }
    if (mkdir(dst_path_.c_str(), S_IRWXU) != 0) return -1;
    Fd dst = open_created(AT_FDCWD, dst_path_.c_str(), S_IFDIR);
    if (!dst) return -1;
    dst_root_fd_ = dst.get();
    return fill_directory(std::move(src), dst.get(), st, 1);
}

int TreeCopy::copy_root_contents() {
    // The roots are the caller's, trusted: they may be reached through links.
    Fd src(open(src_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src) return -1;
    Fd dst(open(dst_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dst || fstat(src.get(), &st) != 0) return -1;
    if (lies_within(dst.get(), st)) {
        errno = EINVAL;
        return -1;
    }
    dst_root_fd_ = dst.get();
    DirStream entries(std::move(src));
    if (!entries.ok()) return -1;
    return copy_contents(entries, dst.get(), 1);
}

// The first failing entry ends the walk; a directory that cannot be read
// to its end fails like an entry.
int TreeCopy::copy_contents(DirStream &entries, int dst_dir, int level) {
    while (const struct dirent *entry = entries.next()) {
        if (!tarvik::tree::may_descend(level)) return -1;
        if (copy_entry(entries.fd(), dst_dir, entry->d_name, level) != 0) return -1;
    }
    return errno == 0 ? 0 : -1;
}

int TreeCopy::copy_entry(int src_dir, int dst_dir, const char *name, int level) {
    struct stat st;
    // A source gone since the listing is skipped; so is one gone before it
    // is opened, below.
    if (fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    EntryPaths paths(*this, name);
    if (S_ISDIR(st.st_mode)) return copy_directory(src_dir, dst_dir, name, st, level);
    if (S_ISLNK(st.st_mode)) return copy_symlink(src_dir, dst_dir, name, st);
    if (link_name *first = check_link(st)) return make_hard_link(st, *first, dst_dir, name);
    if (S_ISREG(st.st_mode)) return copy_file(src_dir, dst_dir, name, st);
    return copy_special(src_dir, dst_dir, name, st);
}

int TreeCopy::copy_directory(int src_dir, int dst_dir, const char *name, const struct stat &st,
                             int level) {
    Fd src = tarvik::tree::open_seen(src_dir, name, O_RDONLY | O_DIRECTORY, st);
    if (!src) return errno == ENOENT ? 0 : -1;
    if (mkdirat(dst_dir, name, S_IRWXU) != 0) return -1;
    Fd dst = open_created(dst_dir, name, S_IFDIR);
    if (!dst) return -1;
    return fill_directory(std::move(src), dst.get(), st, level + 1);
}

// A new directory stays ours, closed to others, until its contents are
// copied: its new owner cannot change it while it fills. It is handed over
// also when its contents failed, as far as they went; its times come last,
// since filling it changes them.
int TreeCopy::fill_directory(Fd src, int dst, const struct stat &st, int level) {
    DirStream entries(std::move(src));
    if (!entries.ok()) return -1;
    int result = copy_contents(entries, dst, level);
    int error = errno;
    if (hand_over_directory(entries.fd(), dst, st) != 0) return -1;
    if (result != 0) {
        errno = error;
        return -1;
    }
    return futimens(dst, Times(st).at);
}

int TreeCopy::hand_over_directory(int src, int dst, const struct stat &st) {
    if (fchown(dst, ids_.uid(st), ids_.gid(st)) != 0) return -1;
    // By path, since only the path copy takes a directory's default ACL.
    ProcPath from(src), to(dst);
    CopyContext context;
    if (copy_permissions_at(from, to, st, &context) != 0) return -1;
    return copy_attributes_fd(src, dst, &context);
}

// Permissions by the /proc names of descriptors. Messages will name the
// entry's paths instead.
int TreeCopy::copy_permissions_at(const ProcPath &from, const ProcPath &to, const struct stat &st,
                                  CopyContext *context) {
    context->proc_names[0] = from.c_str();
    context->proc_names[1] = to.c_str();
    context->shown_names[0] = src_path_.c_str();
    context->shown_names[1] = dst_path_.c_str();
    if (!copied(perm_copy_file(from.c_str(), to.c_str(), &context->base))) return -1;
    return copy_mode_bits(to.c_str(), st);
}

int TreeCopy::copy_attributes_fd(int src, int dst, CopyContext *context) {
    if (no_xattrs_) return 0;
    int result =
        attr_copy_fd(src_path_.c_str(), src, dst_path_.c_str(), dst, nullptr, &context->base);
    return copied(result) ? 0 : -1;
}

// The data goes first and the owner and permissions after it: a copy is
// ours and private while it is written, and writing cannot clear the
// set-user-ID bit or a file capability copied before it.
int TreeCopy::copy_file(int src_dir, int dst_dir, const char *name, const struct stat &st) {
    // O_NONBLOCK: a FIFO exchanged for the file must not hang the open
    // before open_seen refuses it.
    Fd src = tarvik::tree::open_seen(src_dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, st);
    if (!src) return errno == ENOENT ? 0 : -1;
    Fd dst(openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR));
    if (!dst) return -1;
    if (copy_data(src.get(), dst.get(), st) != 0 || hand_over_file(src.get(), dst.get(), st) != 0 ||
        futimens(dst.get(), Times(st).at) != 0)
        return -1;
    if (st.st_nlink > 1 && remember_link(st, dst.get()) != 0) return -1;
    return dst.close_checked();
}

int TreeCopy::hand_over_file(int src, int dst, const struct stat &st) {
    if (fchown(dst, ids_.uid(st), ids_.gid(st)) != 0) return -1;
    CopyContext context;
    if (!copied(perm_copy_fd(src_path_.c_str(), src, dst_path_.c_str(), dst, &context.base)) ||
        copy_mode_bits(ProcPath(dst).c_str(), st) != 0)
        return -1;
    return copy_attributes_fd(src, dst, &context);
}

// Holes stay holes. A file whose blocks cover its size has none, and is
// copied without looking for them.
int TreeCopy::copy_data(int src, int dst, const struct stat &st) {
    if (st.st_blocks * 512 < st.st_size) return copy_sparse(src, dst);
    return copy_range(src, dst, 0, st.st_size, true);
}

int TreeCopy::copy_sparse(int src, int dst) {
    for (off_t data = 0;;) {
        data = lseek(src, data, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole, if anything, is left
        if (data < 0 && errno == EINVAL) return copy_range(src, dst, 0, 0, true);
        if (data < 0) return -1;
        off_t hole = lseek(src, data, SEEK_HOLE);
        if (hole < 0 || copy_range(src, dst, data, hole - data, false) != 0) return -1;
        data = hole;
    }
    off_t end = lseek(src, 0, SEEK_END);
    return end < 0 ? -1 : ftruncate(dst, end);
}

// Copies length bytes at offset, in the kernel where it can. With to_end
// it goes on to the end of the file: a file may be longer than the size
// seen (it grew, or it is a kind whose size says nothing), and only a read
// finds its end. A read error fails the copy: a short copy must never
// pass for a whole one.
int TreeCopy::copy_range(int src, int dst, off_t offset, off_t length, bool to_end) {
    const off_t end = offset + length;
    while (copy_file_range_usable_ && offset < end) {
        off64_t from = offset, to = offset;
        ssize_t done = tarvik::platform::raw_copy_file_range(src, &from, dst, &to,
                                                             static_cast<size_t>(end - offset), 0);
        if (done == 0) break;  // shorter than it was: the reads below find the end
        if (done > 0) {
            offset += done;
            continue;
        }
        if (errno == EINTR) continue;
        if (!copy_file_range_unusable(errno)) return -1;
        copy_file_range_usable_ = false;  // the rest of the tree is alike
    }
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    for (;;) {
        size_t want = kBufferSize;
        if (!to_end) want = std::min(want, static_cast<size_t>(end - offset));
        if (want == 0) return 0;
        ssize_t got = pread(src, buffer_.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return static_cast<int>(got);
        if (write_all(dst, buffer_.data(), static_cast<size_t>(got), offset) != 0) return -1;
        offset += got;
    }
}

// Devices, FIFOs and sockets cannot be opened for reading without side
// effects, so they are held by O_PATH descriptors, and the calls that need
// more get their /proc names.
int TreeCopy::copy_special(int src_dir, int dst_dir, const char *name, const struct stat &st) {
    Fd src = tarvik::tree::open_seen(src_dir, name, O_PATH, st);
    if (!src) return errno == ENOENT ? 0 : -1;
    if (mknodat(dst_dir, name, st.st_mode & S_IFMT, st.st_rdev) != 0) return -1;
    Fd dst = open_created(dst_dir, name, st.st_mode & S_IFMT);
    if (!dst || fchownat(dst.get(), "", ids_.uid(st), ids_.gid(st), AT_EMPTY_PATH) != 0) return -1;
    ProcPath from(src.get()), to(dst.get());
    CopyContext context;
    if (copy_permissions_at(from, to, st, &context) != 0) return -1;
    if (!no_xattrs_ && copy_attributes_at(from.c_str(), to.c_str(), &context) != 0) return -1;
    if (utimensat(AT_FDCWD, to.c_str(), Times(st).at, 0) != 0) return -1;
    return st.st_nlink > 1 ? remember_link(st, dst.get()) : 0;
}

int TreeCopy::copy_symlink(int src_dir, int dst_dir, const char *name, const struct stat &st) {
    std::string target;
    if (!read_link(src_dir, name, &target)) return errno == ENOENT ? 0 : -1;
    rewrite_target(&target);
    if (symlinkat(target.c_str(), dst_dir, name) != 0) return -1;
    Fd link = open_created(dst_dir, name, S_IFLNK);
    if (!link || fchownat(link.get(), "", ids_.uid(st), ids_.gid(st), AT_EMPTY_PATH) != 0)
        return -1;
    // The link keeps its own times too; its /proc name reaches the link
    // itself, never its target.
    return utimensat(AT_FDCWD, ProcPath(link.get()).c_str(), Times(st).at, 0);
}

// A target inside the source tree points into the copy. The root matches
// only as whole names: with /x/skel copied, /x/skel2/f lies outside it.
void TreeCopy::rewrite_target(std::string *target) const {
    std::string_view text = *target;
    if (!text.starts_with(src_orig_)) return;
    std::string_view rest = text.substr(src_orig_.size());
    if (!rest.empty() && rest.front() != '/') return;
    std::string rewritten = std::string(dst_orig_).append(rest);
    *target = rewritten.empty() ? "/" : rewritten;
}

link_name *TreeCopy::check_link(const struct stat &st) {
    if (st.st_nlink <= 1) return nullptr;
    auto found = links_.find(LinkKey{st.st_dev, st.st_ino});
    return found == links_.end() ? nullptr : &found->second;
}

int TreeCopy::remember_link(const struct stat &st, int copy) {
    struct stat copy_st;
    if (fstat(copy, &copy_st) != 0) return -1;
    links_.try_emplace(LinkKey{st.st_dev, st.st_ino},
                       link_name{st.st_nlink - 1, copy_st.st_dev, copy_st.st_ino,
                                 dst_path_.substr(dst_root_length_ + 1)});
    return 0;
}

// The first copy is found again below the destination root without
// following a link, and must still be that copy: its owner may have
// renamed things since.
int TreeCopy::make_hard_link(const struct stat &st, link_name &first, int dst_dir,
                             const char *name) {
    Fd copy = open_beneath(dst_root_fd_, first.name);
    struct stat copy_st;
    if (!copy || fstat(copy.get(), &copy_st) != 0) return -1;
    if (copy_st.st_dev != first.copy_dev || copy_st.st_ino != first.copy_ino) {
        errno = ESTALE;
        return -1;
    }
    if (linkat(AT_FDCWD, ProcPath(copy.get()).c_str(), dst_dir, name, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    if (--first.count == 0) links_.erase(LinkKey{st.st_dev, st.st_ino});
    return 0;
}

}  // namespace

extern "C" int copy_tree(const char *src_root, const char *dst_root, bool copy_root, bool no_xattrs,
                         uid_t old_uid, uid_t new_uid, gid_t old_gid, gid_t new_gid) {
    try {
        TreeCopy copy(src_root, dst_root, no_xattrs, Ids{old_uid, new_uid, old_gid, new_gid});
        return copy_root ? copy.copy_root_itself() : copy.copy_root_contents();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}
