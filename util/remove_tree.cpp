// Removal of a home-directory tree, walking by descriptors: each entry is
// removed by name inside a directory already opened, so a link swapped in
// for a directory is at worst unlinked itself, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tarvik/util.h"
#include "util/tree_walk.hpp"

namespace {

using tarvik::tree::Directory;
using tarvik::tree::Entry;
using tarvik::tree::Fd;

class Removal final : public tarvik::tree::TreeVisitor {
  public:
    // The type readdir reports spares an lstat per entry (rm does the
    // same). It may be stale by the time of the unlink: a name that has
    // become a directory meanwhile fails the unlink with EISDIR and is
    // walked instead.
    int visit(int dirfd, const Entry &entry, Directory *sub) override {
        const char *name = entry.name;
        bool directory = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? 0 : -1;
            directory = S_ISDIR(st.st_mode);
        }
        if (!directory) {
            if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
            if (errno != EISDIR) return -1;
        }
        sub->fd = tarvik::tree::open_directory(dirfd, name, &sub->st);
        if (!sub->fd) return errno == ENOENT ? 0 : -1;
        return 0;
    }

    // The directory is empty now; whatever stands under its name is
    // removed only if it is an empty directory too.
    int leave(int parent, const char *name, int, const struct stat &) override {
        return unlinkat(parent, name, AT_REMOVEDIR);
    }

    bool takes_entries_away() const override { return true; }
};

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
    Removal removal;
    if (tarvik::tree::walk_contents(dir.get(), removal) != 0) return -1;
    dir.reset();
    if (remove_root && rmdir(name.c_str()) != 0) return -1;
    return 0;
}
