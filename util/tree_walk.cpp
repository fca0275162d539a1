#include "tree_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "tarvik/util.h"

namespace tarvik::tree {

Fd open_seen(int dirfd, const char *name, int flags, const struct stat &seen) {
    Fd fd(openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Fd();
    if (!same_object(st, seen)) {
        errno = ESTALE;
        return Fd();
    }
    return fd;
}

Fd open_directory(int dirfd, const char *name, struct stat *st) {
    Fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && fstat(fd.get(), st) != 0) return Fd();
    return fd;
}

DirStream::DirStream(Fd dir) {
    dir_ = fdopendir(dir.get());
    if (dir_ != nullptr) dir.release();
}

DirStream::~DirStream() {
    if (dir_ != nullptr) {
        int saved = errno;
        closedir(dir_);
        errno = saved;
    }
}

int DirStream::fd() const {
    return dirfd(dir_);
}

const struct dirent *DirStream::next() {
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(dir_);
        if (entry == nullptr) return nullptr;
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        return entry;
    }
}

bool may_descend(int level) {
    if (level > TREE_DEPTH_MAX) {
        errno = ELOOP;
        return false;
    }
    return true;
}

namespace {

// A directory on the way down from root.
struct Frame {
    Directory dir;     // dir.fd is closed while the frame is far from the top
    std::string name;  // in its parent
    std::vector<Entry> entries;
    size_t next = 0;
};

// The whole listing is read on entering, so that a directory whose
// descriptor is closed for a while goes on where it stopped.
bool read_entries(int dirfd, std::vector<Entry> *entries) {
    Fd own(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!own) return false;
    DirStream stream(std::move(own));
    if (!stream.ok()) return false;
    while (const struct dirent *entry = stream.next())
        entries->push_back({entry->d_name, entry->d_type});
    return errno == 0;
}

class Walk {
  public:
    explicit Walk(TreeVisitor &visitor) : visitor_(visitor) {}

    int run(int root) {
        if (enter(Directory{Fd(fcntl(root, F_DUPFD_CLOEXEC, 0)), {}}, "") != 0) return -1;
        for (;;) {
            Frame &top = path_.back();
            if (top.next < top.entries.size()) {
                Entry &entry = top.entries[top.next++];
                Directory sub;
                if (visitor_.visit(top.dir.fd.get(), entry, &sub) != 0) return -1;
                if (sub.fd && enter(std::move(sub), std::move(entry.name)) != 0) return -1;
            } else if (path_.size() == 1) {
                return 0;
            } else if (leave() != 0) {
                return -1;
            }
        }
    }

  private:
    int enter(Directory dir, std::string name) {
        if (!dir.fd) return -1;
        Frame frame{std::move(dir), std::move(name), {}, 0};
        if (!read_entries(frame.dir.fd.get(), &frame.entries)) return -1;
        path_.push_back(std::move(frame));
        if (path_.size() > kOpenDirectories + 1)
            path_[path_.size() - 1 - kOpenDirectories].dir.fd.reset();
        return 0;
    }

    int leave() {
        Frame done = std::move(path_.back());
        path_.pop_back();
        Frame &parent = path_.back();
        if (!parent.dir.fd) {
            parent.dir.fd = reopen(done.dir.fd.get(), path_.size() - 1);
            if (!parent.dir.fd) return -1;
        }
        return visitor_.leave(parent.dir.fd.get(), done.name.c_str(), done.dir);
    }

    // The directory path_[index] again, climbing from its child. ".." is
    // wherever the child is now, so it counts only if it is that very
    // directory; else the names are followed down again from the nearest
    // directory still open, each step checked the same way.
    Fd reopen(int child, size_t index) {
        const Frame &frame = path_[index];
        Fd up = open_seen(child, "..", O_RDONLY | O_DIRECTORY, frame.dir.st);
        if (up) return up;
        size_t from = index;
        while (!path_[from].dir.fd) --from;  // root always has one
        int at = path_[from].dir.fd.get();
        for (size_t i = from + 1; i <= index; ++i) {
            up = open_seen(at, path_[i].name.c_str(), O_RDONLY | O_DIRECTORY, path_[i].dir.st);
            if (!up) return up;
            at = up.get();
        }
        return up;
    }

    TreeVisitor &visitor_;
    std::vector<Frame> path_;
};

}  // namespace

int walk_contents(int root, TreeVisitor &visitor) {
    try {
        return Walk(visitor).run(root);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace tarvik::tree
