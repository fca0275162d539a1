// Module selection: the "subid:" line of the switch file may name a module
// that answers the subordinate ID queries instead of the local files. The
// choice is made once per process and holds until it ends.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "subid/switch_line.hpp"
#include "tarvik/common.h"
#include "tarvik/paths.h"
#include "tarvik/subid.h"

// A C program may read the active module's table: one layout on the build
// host and the device.
static_assert(sizeof(subid_module) == 32);
static_assert(offsetof(subid_module, has_range) == 0);
static_assert(offsetof(subid_module, list_owner_ranges) == 8);
static_assert(offsetof(subid_module, find_subid_owners) == 16);
static_assert(offsetof(subid_module, handle) == 24);

extern "C" {
struct subid_module *active_subid_module = nullptr;
// Clear from the start: since C++20 a flag is constructed clear, and
// libc++ rejects the older ATOMIC_FLAG_INIT as deprecated.
std::atomic_flag module_init_started;
std::atomic<bool> module_init_done{false};
}

namespace {

// The library name is built in a 64-byte buffer: "libsubid_" + name + ".so".
constexpr size_t kMaxModuleName = 50;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Loads the named module; null (with the message written) when it cannot
// serve, and the local files are used.
subid_module *load_module(std::string_view word) {
    char library[64];
    std::snprintf(library, sizeof library, "libsubid_%.*s.so", static_cast<int>(word.size()),
                  word.data());
    void *handle = dlopen(library, RTLD_LAZY);
    if (handle == nullptr) {
        std::fprintf(tarvik_logfd, "Error opening %s: %s\n", library, dlerror());
        std::fprintf(tarvik_logfd, "Using files\n");
        return nullptr;
    }
    auto *module = static_cast<subid_module *>(std::calloc(1, sizeof(subid_module)));
    if (module == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    struct Entry {
        const char *symbol, *label;
        void **slot;
    };
    const Entry entries[] = {
        {"tarvik_subid_has_range", "has_range", reinterpret_cast<void **>(&module->has_range)},
        {"tarvik_subid_list_owner_ranges", "list_owner_ranges",
         reinterpret_cast<void **>(&module->list_owner_ranges)},
        {"tarvik_subid_find_subid_owners", "find_subid_owners",
         reinterpret_cast<void **>(&module->find_subid_owners)},
    };
    for (const auto &entry : entries) {
        *entry.slot = dlsym(handle, entry.symbol);
        if (*entry.slot == nullptr) {
            std::fprintf(tarvik_logfd, "%s did not provide @%s@\n", library, entry.label);
            dlclose(handle);
            std::free(module);
            return nullptr;
        }
    }
    module->handle = handle;
    return module;
}

// Applies the first deciding line of the switch file.
void select_from(FILE *file) {
    const tarvik::subid::SwitchLine line(file);
    if (!line.decided()) return;
    const std::string_view word = line.word();
    if (word.empty()) {
        std::fprintf(tarvik_logfd, "No usable subid NSS module found, using files\n");
    } else if (word == "files") {
        // the local files, as without a line
    } else if (word.size() > kMaxModuleName) {
        std::fprintf(tarvik_logfd,
                     "Subid NSS module name too long (longer than 50 characters): %.*s\n",
                     static_cast<int>(word.size()), word.data());
        std::fprintf(tarvik_logfd, "Using files\n");
    } else {
        active_subid_module = load_module(word);
    }
}

}  // namespace

extern "C" void subid_module_init(const char *path) {
    if (module_init_started.test_and_set(std::memory_order_seq_cst)) {
        while (!module_init_done.load(std::memory_order_acquire)) usleep(100);
        return;
    }
    if (path == nullptr) path = TARVIK_PATH_NSSWITCH;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
    if (!file) {
        // A device normally has no switch file: that means the local files,
        // and saying so on every run would only bury real messages.
        if (errno != ENOENT)
            std::fprintf(tarvik_logfd, "Failed opening %s: %s\n", path, std::strerror(errno));
        module_init_done.store(true, std::memory_order_release);
        return;
    }
    select_from(file.get());
    module_init_done.store(true, std::memory_order_release);
    std::atexit(subid_module_exit);
}

extern "C" struct subid_module *subid_module_get(void) {
    subid_module_init(nullptr);
    return active_subid_module;
}

extern "C" bool subid_module_ready(void) {
    return module_init_done.load(std::memory_order_acquire);
}

extern "C" void subid_module_exit(void) {
    if (!module_init_done.load(std::memory_order_acquire) || active_subid_module == nullptr) return;
    dlclose(active_subid_module->handle);
    std::free(active_subid_module);
    active_subid_module = nullptr;
}
