// The kernel's copy between two files (copy_file_range), for the engine's
// backups and the home-directory copy alike.
#ifndef TARVIK_PLATFORM_KERNEL_COPY_HPP
#define TARVIK_PLATFORM_KERNEL_COPY_HPP

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tarvik::platform {

// The system call itself: Android's C library declares no wrapper before
// API 34, while the kernels of the devices have had the call since Linux
// 4.5. Without it the kernel answers ENOSYS, as do headers that do not
// know it; callers then copy through a buffer.
inline ssize_t raw_copy_file_range([[maybe_unused]] int from, [[maybe_unused]] off64_t *from_at,
                                   [[maybe_unused]] int to, [[maybe_unused]] off64_t *to_at,
                                   [[maybe_unused]] std::size_t size,
                                   [[maybe_unused]] unsigned flags) {
#ifdef SYS_copy_file_range
    return static_cast<ssize_t>(
        syscall(SYS_copy_file_range, from, from_at, to, to_at, size, flags));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace tarvik::platform

#endif
