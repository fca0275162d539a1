// Account lookups that hand the caller heap copies it owns, and group
// lookup by name or number. Every passwd record comes adjusted for Android.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "identity/gid_text.hpp"
#include "platform/accounts.h"
#include "tarvik/common.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/shadow.h"

namespace {

struct FreeDeleter {
    void operator()(void *pointer) const { std::free(pointer); }
};

[[noreturn]] void out_of_memory(const char *function) {
    std::fprintf(tarvik_logfd, tarvik_gettext("%s: out of memory\n"), function);
    std::exit(13);
}

// Four times larger each round, so that an entry of any size is reached in a
// few calls; past 2^62 - 1 one last try with the largest size there is.
constexpr std::size_t kLastGrowth = (std::size_t{1} << 62) - 1;
std::size_t grown(std::size_t size) {
    return size > kLastGrowth / 4 ? SIZE_MAX : size * 4;
}

template <typename Record, typename Key>
using ReentrantLookup = int (*)(Key key, Record *record, char *buffer, std::size_t size,
                                Record **result);

// One reentrant lookup with a scratch buffer grown until the entry fits.
// The lookup's ERANGE is honoured whether it comes as the result or in errno:
// some C libraries restore errno before they return.
template <typename Record, typename Key>
Record *heap_copy(const char *function, ReentrantLookup<Record, Key> lookup, Key key,
                  Record *(*dup)(const Record *)) {
    std::unique_ptr<Record, FreeDeleter> record(
        static_cast<Record *>(std::calloc(1, sizeof(Record))));
    std::size_t size = 256;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(std::malloc(size)));
    if (!record || !buffer) out_of_memory(function);
    for (;;) {
        Record *result = nullptr;
        errno = 0;
        const int status = lookup(key, record.get(), buffer.get(), size, &result);
        if (status == 0 && result == record.get()) return dup(record.get());
        if (status != ERANGE && errno != ERANGE) return nullptr;
        if (size == SIZE_MAX) return nullptr;
        size = grown(size);
        char *larger = static_cast<char *>(std::realloc(buffer.get(), size));
        if (larger == nullptr) out_of_memory(function);
        buffer.release();
        buffer.reset(larger);
    }
}

}  // namespace

extern "C" struct passwd *xandroid_polyfill_getpwnam(const char *name) {
    return heap_copy("xandroid_polyfill_getpwnam", android_polyfill_getpwnam_r, name, __pw_dup);
}

extern "C" struct passwd *xandroid_polyfill_getpwuid(uid_t uid) {
    return heap_copy("xandroid_polyfill_getpwuid", android_polyfill_getpwuid_r, uid, __pw_dup);
}

extern "C" struct group *xgetgrnam(const char *name) {
    return heap_copy("xgetgrnam", tarvik_getgrnam_r, name, __gr_dup);
}

extern "C" struct group *xgetgrgid(gid_t gid) {
    return heap_copy("xgetgrgid", tarvik_getgrgid_r, gid, __gr_dup);
}

extern "C" struct spwd *xgetspnam(const char *name) {
    const spwd *found = getspnam(name);
    if (found == nullptr) return nullptr;
    spwd *copy = __spw_dup(found);
    if (copy == nullptr) out_of_memory("xgetspnam");
    return copy;
}

extern "C" struct group *getgr_nam_gid(const char *text) {
    if (text == nullptr) return nullptr;
    if (const auto gid = tarvik::identity::gid_from_text(text)) return xgetgrgid(*gid);
    return xgetgrnam(text);
}
