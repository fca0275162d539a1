#include "tree_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/util.h"

namespace tarvik::tree {

namespace {

int plain_openat(int dirfd, const char *name, int flags) {
    return openat(dirfd, name, flags);
}

// fd, if it holds the object seen.
Fd if_seen(Fd fd, const struct stat &seen) {
    if (!fd) return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Fd();
    if (!same_object(st, seen)) {
        errno = ESTALE;
        return Fd();
    }
    return fd;
}

}  // namespace

int (*climb_openat)(int dirfd, const char *name, int flags) = plain_openat;

Fd open_seen(int dirfd, const char *name, int flags, const struct stat &seen) {
    return if_seen(Fd(openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC)), seen);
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

DirStream::DirStream(DirStream &&other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirStream &DirStream::operator=(DirStream &&other) noexcept {
    if (this != &other) {
        close();
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

DirStream::~DirStream() {
    close();
}

void DirStream::close() {
    if (dir_ != nullptr) {
        int saved = errno;
        closedir(dir_);
        errno = saved;
        dir_ = nullptr;
    }
}

int DirStream::fd() const {
    return dir_ != nullptr ? dirfd(dir_) : -1;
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

long DirStream::tell() const {
    return telldir(dir_);
}

void DirStream::seek(long position) {
    seekdir(dir_, position);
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
    struct stat st {};
    std::string name;      // in its parent
    DirStream entries;     // closed while the frame is far from the top
    long position = 0;     // where the listing goes on once it is open again
    bool resumed = false;  // read in parts since the listing last began
};

class Walk {
  public:
    explicit Walk(TreeVisitor &visitor) : visitor_(visitor) {}

    int run(int root) {
        Frame top;
        top.entries = DirStream(Fd(fcntl(root, F_DUPFD_CLOEXEC, 0)));
        if (!top.entries.ok()) return -1;
        path_.push_back(std::move(top));
        for (;;) {
            Frame &frame = path_.back();
            if (const struct dirent *entry = frame.entries.next()) {
                if (visit(frame, *entry) != 0) return -1;
            } else if (errno != 0) {
                return -1;
            } else if (frame.resumed && visitor_.takes_entries_away()) {
                // A position kept while entries were taken away may, where
                // a file system counts positions, lie past entries never
                // seen; what is still listed from the start is exactly
                // those.
                frame.entries.seek(0);
                frame.resumed = false;
            } else if (path_.size() == 1) {
                return 0;
            } else if (leave() != 0) {
                return -1;
            }
        }
    }

  private:
    int visit(const Frame &frame, const struct dirent &entry) {
        Directory sub;
        if (visitor_.visit(frame.entries.fd(), Entry{entry.d_name, entry.d_type}, &sub) != 0)
            return -1;
        return sub.fd ? enter(std::move(sub), entry.d_name) : 0;
    }

    int enter(Directory dir, const char *name) {
        Frame frame;
        frame.st = dir.st;
        frame.name = name;
        frame.entries = DirStream(std::move(dir.fd));
        if (!frame.entries.ok()) return -1;
        path_.push_back(std::move(frame));
        ++search_budget_;
        if (path_.size() > kOpenDirectories + 1) close(path_[path_.size() - 1 - kOpenDirectories]);
        return 0;
    }

    // A frame leaving the open few, unless it lost its descriptor on an
    // earlier way down.
    static void close(Frame &frame) {
        if (!frame.entries.ok()) return;
        frame.position = frame.entries.tell();
        frame.entries = DirStream();
    }

    static int resume(Frame &frame, Fd dir) {
        frame.entries = DirStream(std::move(dir));
        if (!frame.entries.ok()) return -1;
        frame.entries.seek(frame.position);
        frame.resumed = true;
        return 0;
    }

    int leave() {
        Frame done = std::move(path_.back());
        path_.pop_back();
        Frame &parent = path_.back();
        if (!parent.entries.ok() && reopen(done.entries.fd()) != 0) return -1;
        return visitor_.leave(parent.entries.fd(), done.name.c_str(), done.entries.fd(), done.st);
    }

    // The top frame again, climbing from its child. ".." is wherever the
    // child is now, so it counts only if it is that very directory; else
    // the names are followed down again from the nearest directory still
    // open, each step checked the same way, and the last few directories
    // of that way keep their descriptors as if the walk had just come down.
    int reopen(int child) {
        const size_t index = path_.size() - 1;
        Frame &frame = path_[index];
        Fd up = climb(child, "..", frame.st);
        if (up) return resume(frame, std::move(up));
        size_t from = index;
        while (!path_[from].entries.ok()) --from;  // root always has one
        if (index - from > search_budget_) {
            errno = ESTALE;
            return -1;
        }
        search_budget_ -= index - from;
        Fd passed;
        int at = path_[from].entries.fd();
        for (size_t i = from + 1; i <= index; ++i) {
            Fd next = climb(at, path_[i].name.c_str(), path_[i].st);
            if (!next) return -1;
            if (index - i < kOpenDirectories) {
                if (resume(path_[i], std::move(next)) != 0) return -1;
                at = path_[i].entries.fd();
            } else {
                passed = std::move(next);
                at = passed.get();
            }
        }
        return 0;
    }

    static Fd climb(int dirfd, const char *name, const struct stat &seen) {
        return if_seen(
            Fd(climb_openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), seen);
    }

    TreeVisitor &visitor_;
    std::vector<Frame> path_;
    // Directories that the searches of reopen may still open.
    size_t search_budget_ = 0;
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
