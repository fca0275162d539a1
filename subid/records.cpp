// The subordinate ID record, its line format, and the two file handles with
// their thin per-file operations.
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/db_forwarders.hpp"
#include "subid/internal.hpp"
#include "tarvik/paths.h"
#include "tarvik/subid.h"

// Callers build records and free the arrays of ranges the queries hand
// them, and modules fill both: one layout on the build host and the device.
static_assert(sizeof(subid_record) == 24);
static_assert(offsetof(subid_record, owner) == 0);
static_assert(offsetof(subid_record, start) == 8);
static_assert(offsetof(subid_record, count) == 16);
static_assert(sizeof(id_range) == 16);
static_assert(offsetof(id_range, start) == 0);
static_assert(offsetof(id_range, count) == 8);
static_assert(sizeof(id_kind) == 4);

namespace {

using tarvik::subid::kLineLimit;

// The parser's own storage: the record it returns points into it and is
// overwritten by the next call; the engine keeps a dup.
char parsed_owner[kLineLimit];
subid_record parsed_record;

// Plain decimal text, the form every written record has, is converted
// directly: strtoul's generic path dominated loading large files. Anything
// else (white space, signs, hexadecimal, octal) takes strtoul's road.
bool plain_decimal(const char *text, const char *end, unsigned long *result) {
    if (end - text == 1 && *text == '0') {
        *result = 0;
        return true;
    }
    if (text == end || *text < '1' || *text > '9') return false;
    unsigned long value = 0;
    for (; text != end && *text >= '0' && *text <= '9'; ++text) {
        if (__builtin_mul_overflow(value, 10ul, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned long>(*text - '0'), &value))
            return false;
    }
    if (text != end) return false;
    *result = value;
    return true;
}

// Converts the field [begin, end) of a line shorter than kLineLimit.
bool field_number(const char *begin, const char *end, unsigned long *result) {
    if (plain_decimal(begin, end, result)) return true;
    char text[kLineLimit];
    size_t length = static_cast<size_t>(end - begin);
    std::memcpy(text, begin, length);
    text[length] = '\0';
    return getulong(text, result) == 1;
}

// Parses a line in the form every written record has, owner:start:count
// with plain decimal numbers and nothing after them, in one pass over its
// bytes: the general parser's several scans of each line dominated loading
// large files. False, having stored nothing, for any other line, which the
// general parser then takes whole.
bool parse_plain_line(const char *line) {
    const char *at = line;
    while (*at != ':' && *at != '\0') ++at;
    const size_t owner_length = static_cast<size_t>(at - line);
    if (*at != ':' || owner_length == 0) return false;
    unsigned long numbers[2];
    for (int field = 0; field < 2; ++field) {
        const char *begin = ++at;
        unsigned long value = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            if (__builtin_mul_overflow(value, 10ul, &value) ||
                __builtin_add_overflow(value, static_cast<unsigned long>(*at - '0'), &value))
                return false;
        }
        const size_t digits = static_cast<size_t>(at - begin);
        // A leading zero makes another number of the general parser's.
        if (digits == 0 || (digits > 1 && *begin == '0')) return false;
        if (*at != (field == 0 ? ':' : '\0')) return false;
        numbers[field] = value;
    }
    if (static_cast<size_t>(at - line) >= kLineLimit) return false;
    std::memcpy(parsed_owner, line, owner_length);
    parsed_owner[owner_length] = '\0';
    parsed_record = {parsed_owner, numbers[0], numbers[1]};
    return true;
}

}  // namespace

extern "C" {

const struct commonio_ops subid_record_ops = {
    subid_record_dup,
    subid_record_free,
    nullptr,
    subid_record_parse,
    subid_record_put,
    fgets,
    fputs,
    nullptr,
    nullptr,
};

// Both files are created, when absent, with mode 0644 and owner root.
#define TARVIK_SUBID_HANDLE(path)                                                              \
    {                                                                                          \
        path, &subid_record_ops, nullptr, 0644, 0, 0, nullptr, nullptr, nullptr, false, false, \
            false, false, false, nullptr                                                       \
    }
struct commonio_db subuid_db = TARVIK_SUBID_HANDLE(TARVIK_PATH_SUBUID);
struct commonio_db subgid_db = TARVIK_SUBID_HANDLE(TARVIK_PATH_SUBGID);

int getulong(const char *text, unsigned long *result) {
    if (plain_decimal(text, text + std::strlen(text), result)) return 1;
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno == ERANGE) return 0;
    *result = value;
    return 1;
}

// The copy and its owner's text come from record storage;
// subid_record_free gives both back.
void *subid_record_dup(const void *record) {
    const auto *source = static_cast<const subid_record *>(record);
    size_t size = std::strlen(source->owner) + 1;
    char *owner = nullptr;
    subid_record *copy = tarvik::subid::take_record_storage(size, &owner);
    if (copy == nullptr) return nullptr;
    std::memcpy(owner, source->owner, size);
    *copy = {owner, source->start, source->count};
    return copy;
}

void subid_record_free(void *record) {
    if (record != nullptr)
        tarvik::subid::give_back_record_storage(static_cast<subid_record *>(record));
}

void *subid_record_parse(const char *line) {
    if (parse_plain_line(line)) return &parsed_record;
    // Fields: owner, start and count, none empty; anything after a third
    // ':' is ignored. Found in place, without copying the line.
    const char *owner_end = std::strchr(line, ':');
    if (owner_end == nullptr || owner_end == line) return nullptr;
    const char *start_begin = owner_end + 1;
    const char *start_end = std::strchr(start_begin, ':');
    if (start_end == nullptr || start_end == start_begin) return nullptr;
    const char *count_begin = start_end + 1;
    const char *count_end = strchrnul(count_begin, ':');
    if (count_end == count_begin) return nullptr;
    size_t length = static_cast<size_t>(count_end - line);
    if (*count_end != '\0') length += std::strlen(count_end);
    if (length >= kLineLimit) return nullptr;

    unsigned long start, count;
    if (!field_number(start_begin, start_end, &start) ||
        !field_number(count_begin, count_end, &count))
        return nullptr;
    size_t owner_length = static_cast<size_t>(owner_end - line);
    std::memcpy(parsed_owner, line, owner_length);
    parsed_owner[owner_length] = '\0';
    parsed_record = {parsed_owner, start, count};
    return &parsed_record;
}

int subid_record_put(const void *record, FILE *stream) {
    const auto *r = static_cast<const subid_record *>(record);
    return std::fprintf(stream, "%s:%lu:%lu\n", r->owner, r->start, r->count) < 0 ? -1 : 0;
}

int subid_record_cmp(const void *left, const void *right) {
    const auto *a =
        static_cast<const subid_record *>((*static_cast<commonio_entry *const *>(left))->eptr);
    const auto *b =
        static_cast<const subid_record *>((*static_cast<commonio_entry *const *>(right))->eptr);
    if (a == nullptr || b == nullptr) return (a == nullptr) - (b == nullptr);
    if (a->start != b->start) return a->start < b->start ? -1 : 1;
    if (a->count != b->count) return a->count < b->count ? -1 : 1;
    return std::strcmp(a->owner, b->owner);
}

const char *subid_owner_problem(const char *owner, uint64_t start, uint64_t count) {
    std::string_view name(owner);
    if (name.empty()) return "the name is empty";
    if (name.find(':') != std::string_view::npos) return "the name contains ':'";
    if (name.find('\n') != std::string_view::npos) return "the name contains a newline";
    // Such a line would be taken for a NIS line and never parsed again.
    if (name.front() == '+' || name.front() == '-') return "the name begins with '+' or '-'";
    if (std::snprintf(nullptr, 0, "%s:%lu:%lu", owner, start, count) >= int(kLineLimit))
        return "the name is too long for a record line";
    return nullptr;
}

}  // extern "C"

// The per-file twins: each thin operation exists once per handle.
#define TARVIK_SUBID_FILE_OPS(prefix, db, id_t)                                                \
    TARVIK_DEFINE_DB_LIFECYCLE(prefix, db)                                                     \
    extern "C" struct commonio_db *prefix##_dbname(void) {                                     \
        return &db;                                                                            \
    }                                                                                          \
    extern "C" bool prefix##_file_present(void) {                                              \
        return commonio_present(&db);                                                          \
    }                                                                                          \
    extern "C" bool prefix##_has_owner(const char *owner) {                                    \
        return owner_has_any_range(&db, owner);                                                \
    }                                                                                          \
    extern "C" int prefix##_add_range(const char *owner, id_t start, unsigned long count) {    \
        return tarvik::subid::add_range_unless_module(db, owner, start, count);                \
    }                                                                                          \
    extern "C" int prefix##_remove_range(const char *owner, id_t start, unsigned long count) { \
        return tarvik::subid::remove_range_unless_module(db, owner, start, count);             \
    }                                                                                          \
    extern "C" id_t prefix##_find_free_range(id_t min, id_t max, unsigned long count) {        \
        return tarvik::subid::find_free_id(db, min, max, count);                               \
    }

TARVIK_SUBID_FILE_OPS(sub_uid, subuid_db, uid_t)
TARVIK_SUBID_FILE_OPS(sub_gid, subgid_db, gid_t)

extern "C" bool have_sub_uids(const char *owner, uid_t start, unsigned long count) {
    return tarvik::subid::have_ids(ID_KIND_UID, owner, start, count);
}

extern "C" bool have_sub_gids(const char *owner, gid_t start, unsigned long count) {
    return tarvik::subid::have_ids(ID_KIND_GID, owner, start, count);
}
