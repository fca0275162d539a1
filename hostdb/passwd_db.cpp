// The passwd database: "name:password:uid:gid:gecos:home:shell" lines.

#include <cstdio>

#include "hostdb/db_operations.hpp"
#include "hostdb/records.hpp"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"

namespace {

using tarvik::hostdb::FieldBuffer;

// The result and its texts live in function statics, so a caller that wants to keep a record must
// copy it before the next call. Even a call that returns null may already have overwritten the
// texts of an earlier record, because the split runs before the checks.
void *passwd_parse(const char *line) {
    static FieldBuffer buffer;
    static passwd record;
    // The split has to come first: field() does not check its index, and only a successful split
    // guarantees indexes 0 to 6. "a:x:5:5::/:/bin/sh" passes with an empty gecos field, while
    // "a:x:5:5" has four fields and is refused.
    if (!buffer.split(line, 7) || *buffer.field(0) == '\0') return nullptr;
    id_t uid = 0;
    id_t gid = 0;
    if (!tarvik::hostdb::parse_id(buffer.field(2), &uid) ||
        !tarvik::hostdb::parse_id(buffer.field(3), &gid))
        return nullptr;
    // Clears platform members that the assignments below do not set.
    record = passwd{};
    record.pw_name = buffer.field(0);
    record.pw_passwd = buffer.field(1);
    record.pw_uid = uid;
    record.pw_gid = gid;
    record.pw_gecos = buffer.field(4);
    record.pw_dir = buffer.field(5);
    record.pw_shell = buffer.field(6);
    return &record;
}

int passwd_put(const void *data, FILE *stream) {
    const auto *pw = static_cast<const passwd *>(data);
    // Refuse what the parser would not read back: the line would survive
    // as text, but the account would be lost to every lookup.
    if (pw == nullptr || !tarvik::hostdb::storable_name(pw->pw_name) ||
        !tarvik::hostdb::storable({pw->pw_passwd, pw->pw_gecos, pw->pw_dir, pw->pw_shell}) ||
        !tarvik::hostdb::storable_id(pw->pw_uid) || !tarvik::hostdb::storable_id(pw->pw_gid))
        return -1;
    // %lu needs unsigned long, whatever width the ID types have.
    const int written =
        std::fprintf(stream, "%s:%s:%lu:%lu:%s:%s:%s\n", pw->pw_name, pw->pw_passwd,
                     static_cast<unsigned long>(pw->pw_uid), static_cast<unsigned long>(pw->pw_gid),
                     pw->pw_gecos, pw->pw_dir, pw->pw_shell);
    // Success means only that stdio took the text; a buffered write can still fail at flush or
    // close.
    return written < 0 ? -1 : 0;
}

constexpr commonio_ops passwd_ops =
    tarvik::hostdb::record_ops<passwd, __pw_dup, pw_free, &passwd::pw_name>(passwd_parse,
                                                                            passwd_put);

// constinit guarantees static initialization, so the handle is ready before dynamic constructors
// run.
constinit commonio_db passwd_db =
    tarvik::hostdb::database_handle(TARVIK_PATH_PASSWD, &passwd_ops, 0644);

}  // namespace

TARVIK_DEFINE_DB_OPERATIONS(pw, passwd_db, passwd)

extern "C" bool pw_file_present(void) {
    return commonio_present(&passwd_db);
}

extern "C" const passwd *pw_locate_uid(uid_t uid) {
    return tarvik::hostdb::locate_by_id(passwd_db, &passwd::pw_uid, uid);
}

extern "C" commonio_db *__pw_get_db(void) {
    return &passwd_db;
}
