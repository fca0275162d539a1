// Descriptor-based building blocks for walking home-directory trees.
//
// The tree functions run as root on trees that their future owner may
// change while they run. Every step is therefore taken relative to a
// descriptor of a directory already checked, never through a path: a name
// is opened without following a final symbolic link, and what was opened
// must be the object that was looked at (same device and inode), so a
// directory swapped for a link between the look and the open is refused.
#ifndef TARVIK_UTIL_TREE_WALK_HPP
#define TARVIK_UTIL_TREE_WALK_HPP

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>

#include "platform/unique_fd.hpp"

namespace tarvik::tree {

using Fd = platform::UniqueFd;

// Whether st names the object seen earlier.
inline bool same_object(const struct stat &st, const struct stat &seen) {
    return st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
}

// Opens name in dirfd (AT_FDCWD for a path) with flags plus O_NOFOLLOW and
// O_CLOEXEC, and only if it is the object seen describes: -1 with ESTALE
// when something else now stands there, ELOOP (or ENOTDIR with
// O_DIRECTORY) when it is a symbolic link.
Fd open_seen(int dirfd, const char *name, int flags, const struct stat &seen);

// Opens the directory name in dirfd without following a symbolic link;
// *st receives what was opened.
Fd open_directory(int dirfd, const char *name, struct stat *st);

// The entries of an open directory except "." and "..", in directory
// order. Takes the descriptor over.
class DirStream {
  public:
    DirStream() = default;
    explicit DirStream(Fd dir);
    DirStream(DirStream &&other) noexcept;
    DirStream &operator=(DirStream &&other) noexcept;
    DirStream(const DirStream &) = delete;
    DirStream &operator=(const DirStream &) = delete;
    ~DirStream();

    bool ok() const { return dir_ != nullptr; }
    int fd() const;
    // The next entry, or null at the end (errno 0) or on a read error
    // (errno set). It stays valid until the next call.
    const struct dirent *next();
    // Where the entries after the last one returned begin; a stream of
    // the same directory opened later goes on from there after seek.
    long tell() const;
    void seek(long position);

  private:
    void close();

    DIR *dir_ = nullptr;
};

// Whether a recursive walk may go down to level (the root's own entries
// are level 1): false with errno ELOOP past TREE_DEPTH_MAX, so a hostile
// deep tree fails cleanly instead of exhausting the stack or the
// descriptors.
bool may_descend(int level);

// A directory of a walk, open, and as it was judged when it was entered.
struct Directory {
    Fd fd;
    struct stat st {};
};

// An entry as its directory lists it; type is readdir's, DT_UNKNOWN where
// the file system does not say. The name is valid during the visit only.
struct Entry {
    const char *name;
    unsigned char type;
};

// What a walk does with the entries it meets.
class TreeVisitor {
  public:
    // An entry of the directory dirfd: 0 when it is dealt with, -1 on a
    // failure, or 0 with *sub set to the entry opened as a directory
    // (without following a link) to walk its contents next.
    virtual int visit(int dirfd, const Entry &entry, Directory *sub) = 0;
    // After the contents of a directory that visit handed over: parent is
    // the directory it was found in, name its name there, dir and st the
    // directory as visit handed it over.
    virtual int leave(int parent, const char *name, int dir, const struct stat &st) = 0;
    // Whether every entry visited leaves its directory (a removal): a
    // listing read again from its start then meets only entries not dealt
    // with yet.
    virtual bool takes_entries_away() const { return false; }

  protected:
    ~TreeVisitor() = default;
};

// Directories below root that keep their descriptors in walk_contents:
// enough that an ordinary home never climbs by "..", few enough that any
// depth fits in the smallest descriptor limit.
constexpr size_t kOpenDirectories = 16;

// Walks the contents of the directory root, each directory's contents
// before the directory is left, with no bound on the depth. Memory grows
// with the depth only, never with the width of a directory: a directory is
// read in the batches of its stream, and only root and the last few
// directories of the way down keep a descriptor (and a stream); the others
// keep where their listing stopped.
//
// Climbing back to a directory that lost its descriptor takes only that
// very directory, so that a branch moved elsewhere meanwhile cannot lead
// the walk out of the tree. When ".." is no longer that directory, its
// names are followed down again from the nearest directory still open; all
// such searches together may open no more directories than the walk has
// entered, so however often the tree's owner moves its directories, the
// walk's time stays linear in the tree: past that, it stops with ESTALE,
// and what is left of the tree stays for another attempt. The first
// failure ends the walk with -1 and its errno.
int walk_contents(int root, TreeVisitor &visitor);

// The walk's opens of the directories it climbs back to, by ".." or by
// name: openat, unless a test stands in between to count them or to
// rearrange the tree under the walk.
extern int (*climb_openat)(int dirfd, const char *name, int flags);

}  // namespace tarvik::tree

#endif
