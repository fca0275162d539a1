// Ownership change of a home-directory tree, walking by descriptors. Each
// entry is opened as itself (O_PATH, not following a link), its owner read
// from that descriptor and changed through it, so the file whose owner was
// judged is the file changed, even if its name is swapped meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tarvik/util.h"
#include "util/tree_walk.hpp"

namespace {

using tarvik::tree::DirStream;
using tarvik::tree::Fd;

struct Owners {
    uid_t old_uid, new_uid;
    gid_t old_gid, new_gid;

    // -1 for a side that stays as it is.
    uid_t user_for(const struct stat &st) const {
        return old_uid == static_cast<uid_t>(-1) || st.st_uid == old_uid ? new_uid
                                                                         : static_cast<uid_t>(-1);
    }
    gid_t group_for(const struct stat &st) const {
        return old_gid == static_cast<gid_t>(-1) || st.st_gid == old_gid ? new_gid
                                                                         : static_cast<gid_t>(-1);
    }
    bool changes(const struct stat &st) const {
        return user_for(st) != static_cast<uid_t>(-1) || group_for(st) != static_cast<gid_t>(-1);
    }
};

int chown_directory(Fd dir, const struct stat &st, const Owners &owners, int level,
                    const char *root_link);

// A file other than a directory. An O_PATH descriptor of a symbolic link
// refers to the link itself.
int chown_node(int node, const struct stat &st, const Owners &owners) {
    if (!owners.changes(st)) return 0;
    return fchownat(node, "", owners.user_for(st), owners.group_for(st),
                    AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
}

int chown_entry(int dirfd, const char *name, const Owners &owners, int level) {
    Fd node(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (fstat(node.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return chown_node(node.get(), st, owners);
    // "." of the node is the directory judged, whatever its name is now.
    Fd dir(openat(node.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    node.reset();  // one descriptor per level of a deep tree
    return chown_directory(std::move(dir), st, owners, level + 1, nullptr);
}

// Hands over the entries of a directory (which are at the given level).
int chown_contents(DirStream &entries, const Owners &owners, int level) {
    while (const struct dirent *entry = entries.next()) {
        if (!tarvik::tree::may_descend(level)) return -1;
        if (chown_entry(entries.fd(), entry->d_name, owners, level) != 0) return -1;
    }
    return errno == 0 ? 0 : -1;
}

// The contents first, then the directory itself as st judges it; through
// root_link instead when the directory was reached through that link.
int chown_directory(Fd dir, const struct stat &st, const Owners &owners, int level,
                    const char *root_link) {
    if (!dir) return -1;
    DirStream entries(std::move(dir));
    if (!entries.ok() || chown_contents(entries, owners, level) != 0) return -1;
    if (!owners.changes(st)) return 0;
    if (root_link != nullptr) return lchown(root_link, owners.user_for(st), owners.group_for(st));
    return fchown(entries.fd(), owners.user_for(st), owners.group_for(st));
}

}  // namespace

// The root is the caller's choice: a root that is a link to a directory is
// walked through the link, judged by the directory's owner, and the link
// itself is changed.
extern "C" int chown_tree(const char *root, uid_t old_uid, uid_t new_uid, gid_t old_gid,
                          gid_t new_gid) {
    const Owners owners{old_uid, new_uid, old_gid, new_gid};
    struct stat seen;
    if (lstat(root, &seen) != 0) return -1;
    const bool is_link = S_ISLNK(seen.st_mode);
    Fd dir(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dir || fstat(dir.get(), &st) != 0) return -1;
    return chown_directory(std::move(dir), st, owners, 1, is_link ? root : nullptr);
}
