// Removal of a home-directory tree, walking by descriptors: each entry is
// removed by name inside a directory already opened, so a link swapped in
// for a directory is at worst unlinked itself, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "tarvik/util.h"
#include "util/tree_walk.hpp"

namespace {

using tarvik::tree::DirStream;
using tarvik::tree::Fd;

int empty_directory(Fd dir, int level);

// Empties and removes the subdirectory name of dirfd.
int remove_subdirectory(int dirfd, const char *name, int level) {
    struct stat st;
    Fd sub = tarvik::tree::open_directory(dirfd, name, &st);
    if (!sub) return errno == ENOENT ? 0 : -1;
    if (empty_directory(std::move(sub), level + 1) != 0) return -1;
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : -1;
}

// The type readdir reports spares an lstat per entry (rm does the same).
// It may be stale by the time of the unlink: a name that has become a
// directory meanwhile fails the unlink with EISDIR and is walked instead.
int remove_entry(int dirfd, const struct dirent &entry, int level) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : -1;
        type = IFTODT(st.st_mode);
    }
    if (type != DT_DIR) {
        if (unlinkat(dirfd, entry.d_name, 0) == 0 || errno == ENOENT) return 0;
        if (errno != EISDIR) return -1;
    }
    return remove_subdirectory(dirfd, entry.d_name, level);
}

// Removes the entries of dir (which are at the given level).
int empty_directory(Fd dir, int level) {
    DirStream entries(std::move(dir));
    if (!entries.ok()) return -1;
    while (const struct dirent *entry = entries.next()) {
        if (!tarvik::tree::may_descend(level)) return -1;
        if (remove_entry(entries.fd(), *entry, level) != 0) return -1;
    }
    return errno == 0 ? 0 : -1;
}

// "link/" would resolve the link; the root is named without trailing
// slashes so that a link given as root is always seen as a link.
std::string without_trailing_slashes(const char *root) {
    std::string name(root);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

// A root that is a symbolic link is removed as a link; emptying its target
// could reach anywhere. Without remove_root there is nothing to do to it
// that would be right, so the call fails untouched.
int remove_link_root(const std::string &root, bool remove_root, int open_error) {
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        errno = open_error;
        return -1;
    }
    if (!remove_root) {
        errno = ENOTDIR;
        return -1;
    }
    return unlink(root.c_str()) == 0 ? 0 : -1;
}

}  // namespace

extern "C" int remove_tree(const char *root, bool remove_root) {
    const std::string name = without_trailing_slashes(root);
    struct stat st;
    Fd dir = tarvik::tree::open_directory(AT_FDCWD, name.c_str(), &st);
    if (!dir) {
        if (errno == ELOOP || errno == ENOTDIR) return remove_link_root(name, remove_root, errno);
        return -1;
    }
    if (empty_directory(std::move(dir), 1) != 0) return -1;
    if (remove_root && rmdir(name.c_str()) != 0) return -1;
    return 0;
}
