#include "tree_walk.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "tarvik/util.h"

namespace tarvik::tree {

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        int saved = errno;
        close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int Fd::close_checked() {
    int fd = release();
    return fd < 0 ? 0 : close(fd);
}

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

}  // namespace tarvik::tree
