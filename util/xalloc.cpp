// Allocation that never hands a failure to the caller: account tools cannot
// do anything sensible without memory, so they stop with a known status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvik/common.h"
#include "tarvik/util.h"

namespace {
constexpr int kExitNoMemory = 13;
}

extern "C" void *xmalloc(size_t size) {
    void *memory = std::malloc(size);
    if (memory == nullptr) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: failed to allocate memory: %s\n"), Prog,
                     std::strerror(errno));
        std::exit(kExitNoMemory);
    }
    return memory;
}

extern "C" char *xstrdup(const char *text) {
    size_t size = std::strlen(text) + 1;
    return static_cast<char *>(std::memcpy(xmalloc(size), text, size));
}

extern "C" void xfree(void *pointer) {
    if (pointer != nullptr) std::free(pointer);
}
