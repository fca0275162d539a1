// The one owner of a file descriptor: closed on every path out of its scope.
#ifndef TARVIK_PLATFORM_UNIQUE_FD_HPP
#define TARVIK_PLATFORM_UNIQUE_FD_HPP

#include <unistd.h>

#include <cerrno>

namespace tarvik::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Keeps errno: the failure being reported matters more than close's.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // close() of a descriptor written to: its result tells whether the data
    // reached the file. Keeps errno of a failure.
    int close_checked() {
        int fd = release();
        return fd < 0 ? 0 : close(fd);
    }

  private:
    int fd_ = -1;
};

}  // namespace tarvik::platform

#endif
