// Ownership change of a home-directory tree, walking by descriptors. Each
// entry is opened as itself (O_PATH, not following a link), its owner read
// from that descriptor and changed through it, so the file whose owner was
// judged is the file changed, even if its name is swapped meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarvik/util.h"
#include "util/tree_walk.hpp"

namespace {

using tarvik::tree::Directory;
using tarvik::tree::Entry;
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

// A file other than a directory. An O_PATH descriptor of a symbolic link
// refers to the link itself.
int chown_node(int node, const struct stat &st, const Owners &owners) {
    if (!owners.changes(st)) return 0;
    return fchownat(node, "", owners.user_for(st), owners.group_for(st),
                    AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
}

// Directories are changed once their contents are, as they were judged
// when entered.
class Handover final : public tarvik::tree::TreeVisitor {
  public:
    explicit Handover(const Owners &owners) : owners_(owners) {}

    int visit(int dirfd, const Entry &entry, Directory *sub) override {
        Fd node(openat(dirfd, entry.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) return errno == ENOENT ? 0 : -1;
        struct stat st;
        if (fstat(node.get(), &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) return chown_node(node.get(), st, owners_);
        // "." of the node is the directory judged, whatever its name is now.
        sub->fd = Fd(openat(node.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        sub->st = st;
        return sub->fd ? 0 : -1;
    }

    int leave(int, const char *, int dir, const struct stat &st) override {
        if (!owners_.changes(st)) return 0;
        return fchown(dir, owners_.user_for(st), owners_.group_for(st));
    }

  private:
    const Owners &owners_;
};

}  // namespace

// The root is the caller's choice: a root that is a link to a directory is
// walked through the link, judged by the directory's owner, and the link
// itself is changed.
extern "C" int chown_tree(const char *root, uid_t old_uid, uid_t new_uid, gid_t old_gid,
                          gid_t new_gid) {
    const Owners owners{old_uid, new_uid, old_gid, new_gid};
    struct stat seen;
    if (lstat(root, &seen) != 0) return -1;
    Fd dir(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dir || fstat(dir.get(), &st) != 0) return -1;
    Handover handover(owners);
    if (tarvik::tree::walk_contents(dir.get(), handover) != 0) return -1;
    if (!owners.changes(st)) return 0;
    if (S_ISLNK(seen.st_mode)) return lchown(root, owners.user_for(st), owners.group_for(st));
    return fchown(dir.get(), owners.user_for(st), owners.group_for(st));
}
