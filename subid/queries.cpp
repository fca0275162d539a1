// Read-only questions about the subordinate ID files: who holds which IDs.
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "subid/internal.hpp"
#include "tarvik/identity.h"
#include "tarvik/paths.h"
#include "tarvik/subid.h"

namespace tarvik::subid {

commonio_db *database_of(id_kind kind) {
    switch (kind) {
        case ID_KIND_UID:
            return &subuid_db;
        case ID_KIND_GID:
            return &subgid_db;
    }
    return nullptr;
}

bool have_ids(id_kind kind, const char *owner, uint64_t start, uint64_t count) {
    if (subid_module *module = subid_module_get()) {
        bool held = false;
        return module->has_range(owner, start, count, kind, &held) == 0 && held;
    }
    return has_range(database_of(kind), owner, start, count);
}

namespace {

// Hands a vector's contents to the caller as a malloc'd array (null when
// empty); false when memory runs out.
template <typename T>
bool to_c_array(const std::vector<T> &items, T **result) {
    *result = nullptr;
    if (items.empty()) return true;
    *result = static_cast<T *>(std::malloc(items.size() * sizeof(T)));
    if (*result == nullptr) return false;
    std::copy(items.begin(), items.end(), *result);
    return true;
}

// What a module left in an out-parameter when it failed means nothing; the
// caller gets the null array of a failed query (and a program that looks at
// the array, not the count, does not print garbage as success).
template <typename T>
int failed_module_call(T **result) {
    *result = nullptr;
    return -1;
}

bool is_default_file(const commonio_db &db) {
    return std::strcmp(db.filename, TARVIK_PATH_SUBUID) == 0 ||
           std::strcmp(db.filename, TARVIK_PATH_SUBGID) == 0;
}

}  // namespace

// Ranges written under the owner's numeric uid, or under another name of
// the same uid, are the owner's too; only in the system's own files, whose
// owners are this system's accounts.
std::optional<uid_t> owner_uid_for_aliases(const commonio_db &db, const char *owner) {
    if (!is_default_file(db)) return std::nullopt;
    const passwd *pw = android_polyfill_getpwnam(owner);
    if (pw == nullptr) return std::nullopt;
    return pw->pw_uid;
}

bool held_by_uid(const subid_record &record, uid_t uid) {
    if (std::to_string(uid) == record.owner) return true;
    const passwd *other = android_polyfill_getpwnam(record.owner);
    return other != nullptr && other->pw_uid == uid;
}

}  // namespace tarvik::subid

using namespace tarvik::subid;

extern "C" const struct subid_record *locate_owner_range(struct commonio_db *db, const char *owner,
                                                         uint64_t id) {
    const subid_record *found = nullptr;
    for_each_record(*db, [&](const subid_record &r) {
        if (std::strcmp(r.owner, owner) == 0 && contains(r, id)) found = &r;
        return found == nullptr;
    });
    if (found != nullptr) return found;
    const std::optional<uid_t> uid = owner_uid_for_aliases(*db, owner);
    if (!uid) return nullptr;
    for_each_record(*db, [&](const subid_record &r) {
        if (contains(r, id) && held_by_uid(r, *uid)) found = &r;
        return found == nullptr;
    });
    return found;
}

extern "C" bool has_range(struct commonio_db *db, const char *owner, uint64_t start,
                          uint64_t count) {
    // No owner can hold an interval that runs past the last 64-bit ID.
    if (count == 0 || count - 1 > UINT64_MAX - start) return false;
    const uint64_t end = start + count - 1;
    for (const subid_record *r = locate_owner_range(db, owner, start); r != nullptr;
         r = locate_owner_range(db, owner, start)) {
        uint64_t last = last_id(r->start, r->count);
        if (last >= end) return true;
        start = last + 1;
    }
    return false;
}

extern "C" bool owner_has_any_range(struct commonio_db *db, const char *owner) {
    bool found = false;
    for_each_record(*db, [&](const subid_record &r) {
        found = std::strcmp(r.owner, owner) == 0;
        return !found;
    });
    return found;
}

extern "C" int list_owner_ranges(const char *owner, enum id_kind kind, struct id_range **result) {
    *result = nullptr;
    if (subid_module *module = subid_module_get()) {
        int count = 0;
        if (module->list_owner_ranges(owner, kind, result, &count) == 0) return count;
        return failed_module_call(result);
    }
    commonio_db *db = database_of(kind);
    if (db == nullptr || !commonio_open(db, O_RDONLY)) return -1;
    std::vector<id_range> ranges;
    bool complete = true;
    try {
        for_each_record(*db, [&](const subid_record &r) {
            if (std::strcmp(r.owner, owner) == 0) ranges.push_back({r.start, r.count});
            return true;
        });
    } catch (const std::bad_alloc &) {
        complete = false;
    }
    commonio_close(db);
    if (!complete || !to_c_array(ranges, result)) return -1;
    return static_cast<int>(ranges.size());
}

extern "C" int find_subid_owners(uint64_t id, enum id_kind kind, uid_t **result) {
    // Callers are promised a null array whenever the query fails.
    *result = nullptr;
    if (subid_module *module = subid_module_get()) {
        int count = 0;
        if (module->find_subid_owners(id, kind, result, &count) == 0) return count;
        return failed_module_call(result);
    }
    commonio_db *db = database_of(kind);
    if (db == nullptr || !commonio_open(db, O_RDONLY)) return -1;
    int n = 0;
    for_each_record(*db, [&](const subid_record &r) {
        if (contains(r, id)) n = push_owner_uid(result, r.owner, n);
        return n >= 0;
    });
    commonio_close(db);
    return n;
}

extern "C" int push_owner_uid(uid_t **result, const char *owner, int n) {
    auto fail = [result] {
        std::free(*result);
        *result = nullptr;
        return -1;
    };
    uid_t uid;
    if (std::strspn(owner, "0123456789") == std::strlen(owner)) {
        // A numeric owner is a uid as it stands; one that is empty or too
        // large for a uid names nobody.
        const char *end = owner + std::strlen(owner);
        auto [stop, error] = std::from_chars(owner, end, uid, 10);
        if (owner == end || stop != end || error != std::errc()) return fail();
    } else {
        const passwd *pw = android_polyfill_getpwnam(owner);
        if (pw == nullptr) return fail();
        uid = pw->pw_uid;
    }
    if (std::find(*result, *result + n, uid) != *result + n) return n;
    auto *grown = static_cast<uid_t *>(std::realloc(*result, (n + 1) * sizeof(uid_t)));
    if (grown == nullptr) return fail();
    grown[n] = uid;
    *result = grown;
    return n + 1;
}
