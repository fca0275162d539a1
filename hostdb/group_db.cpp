// The group database: "name:password:gid:member,member" lines, and heap
// copies of group records.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hostdb/db_operations.hpp"
#include "hostdb/records.hpp"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"

namespace {

using namespace tarvik::hostdb;

// The result is static and its strings point into the static buffer, so the next call overwrites
// it; keep a record with __gr_dup. For example, "wheel:x:10:root,bin" gives gr_gid 10 and the
// members root and bin.
void *group_parse(const char *line) {
    static FieldBuffer buffer;
    static std::vector<char *> members;
    static group record;
    id_t gid = 0;
    if (!buffer.split(line, 4) || *buffer.field(0) == '\0' || !parse_id(buffer.field(2), &gid) ||
        !buffer.split_list(3, members))
        return nullptr;
    record = group{};
    record.gr_name = buffer.field(0);
    record.gr_passwd = buffer.field(1);
    record.gr_gid = gid;
    record.gr_mem = members.data();
    return &record;
}

int group_put(const void *data, FILE *stream) {
    const auto *gr = static_cast<const group *>(data);
    // Only what the parser reads back may be written (see passwd_put).
    if (gr == nullptr || !storable_name(gr->gr_name) || !storable({gr->gr_passwd}) ||
        !storable_id(gr->gr_gid) || !storable_list(gr->gr_mem))
        return -1;
    // A failure here can leave part of a line in the stream; write_all then stops and write-back
    // deletes the temporary file.
    if (std::fprintf(stream, "%s:%s:%lu:", gr->gr_name, gr->gr_passwd,
                     static_cast<unsigned long>(gr->gr_gid)) < 0 ||
        put_list(gr->gr_mem, stream) != 0 || std::fputc('\n', stream) == EOF)
        return -1;
    return 0;
}

constexpr commonio_ops group_ops =
    record_ops<group, __gr_dup, gr_free, &group::gr_name>(group_parse, group_put);

// The mode applies when write-back has no open original; otherwise the old file's mode carries
// over.
constinit commonio_db group_db = database_handle(TARVIK_PATH_GROUP, &group_ops, 0644);

}  // namespace

TARVIK_DEFINE_DB_OPERATIONS(gr, group_db, group)

extern "C" bool gr_file_present(void) {
    return commonio_present(&group_db);
}

// If several groups share a gid, the first in list order is returned. A null result sets errno:
// EINVAL when the database is not open, ENOENT when no record matches.
extern "C" const group *gr_locate_gid(gid_t gid) {
    return locate_by_id(group_db, &group::gr_gid, gid);
}

extern "C" commonio_db *__gr_get_db(void) {
    return &group_db;
}

extern "C" group *__gr_dup(const group *record) {
    // Zeroed memory leaves fields not yet copied null, so gr_free can release a half-built copy.
    auto *copy = static_cast<group *>(std::calloc(1, sizeof(group)));
    if (copy == nullptr) return nullptr;
    copy->gr_gid = record->gr_gid;
    bool members_ok = false;
    copy->gr_mem = copy_list(record->gr_mem, &members_ok);
    if (!members_ok || !copy_text(&copy->gr_name, record->gr_name) ||
        !copy_text(&copy->gr_passwd, record->gr_passwd)) {
        gr_free(copy);
        return nullptr;
    }
    return copy;
}

// Takes heap copies such as those from __gr_dup, never group_parse's static record. The password
// is wiped before its memory is released.
extern "C" void gr_free(group *record) {
    if (record == nullptr) return;
    std::free(record->gr_name);
    wipe_text(record->gr_passwd);
    std::free(record->gr_passwd);
    free_list(record->gr_mem);
    std::free(record);
}
