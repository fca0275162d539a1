// The shadow file as a locked database on the engine.

#include <cstdio>
#include <initializer_list>

#include "hostdb/db_operations.hpp"
#include "shadowdb/parse.hpp"
#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"

namespace {

void *shadow_parse(const char *line) {
    return sgetspent(line);
}

using ShadowLine = char[tarvik::shadowdb::kShadowLineSize];

// Appends to the line after its first `used` characters; false when the
// text does not fit.
template <typename... Args>
bool append(ShadowLine &line, int &used, const char *format, Args... args) {
    const int length = std::snprintf(line + used, sizeof line - used, format, args...);
    if (length < 0 || length >= static_cast<int>(sizeof line) - used) return false;
    used += length;
    return true;
}

// -1 is "unset" and written as an empty field; any other negative number
// would make the line unreadable.
bool append_aging(ShadowLine &line, int &used, long value) {
    if (value == -1) return append(line, used, "%s", ":");
    return value >= 0 && append(line, used, ":%ld", value);
}

// Formats the record, newline included, as sgetspent reads it back; false
// when it could not be read back as the same record. The sequential reader
// stops at the first line it cannot parse, so such a line would hide every
// account after it. The limit includes the newline because the reader's
// fgets must take the whole line at once.
bool format_shadow_line(const spwd *sp, ShadowLine &line) {
    int used = 0;
    if (!append(line, used, "%s:%s", sp->sp_namp, sp->sp_pwdp)) return false;
    for (const long value :
         {sp->sp_lstchg, sp->sp_min, sp->sp_max, sp->sp_warn, sp->sp_inact, sp->sp_expire}) {
        if (!append_aging(line, used, value)) return false;
    }
    // The flag takes any number; written signed, getlong reads it back to
    // the same bits (all bits set: unset, an empty field).
    const long flag = static_cast<long>(sp->sp_flag);
    return (flag == -1 ? append(line, used, "%s", ":") : append(line, used, ":%ld", flag)) &&
           append(line, used, "%s", "\n");
}

int shadow_put(const void *data, FILE *stream) {
    const auto *sp = static_cast<const spwd *>(data);
    if (sp == nullptr || valid_field(sp->sp_namp, ":\n") == -1 ||
        valid_field(sp->sp_pwdp, ":\n") == -1)
        return -1;
    ShadowLine line;
    if (!format_shadow_line(sp, line)) return -1;
    return std::fputs(line, stream) == EOF ? -1 : 0;
}

}  // namespace

extern "C" {

constexpr commonio_ops shadow_ops =
    tarvik::hostdb::record_ops<spwd, __spw_dup, spw_free, &spwd::sp_namp>(shadow_parse, shadow_put);

constinit commonio_db shadow_db =
    tarvik::hostdb::database_handle(TARVIK_PATH_SHADOW, &shadow_ops, 0400);

}  // extern "C"

TARVIK_DEFINE_DB_OPERATIONS(spw, shadow_db, spwd)

// FORCE_SHADOW lets a site insist on shadow passwords before the file exists.
extern "C" bool spw_file_present(void) {
    return getdef_bool("FORCE_SHADOW") || commonio_present(&shadow_db);
}

extern "C" commonio_entry *__spw_get_head(void) {
    return shadow_db.head;
}

extern "C" void __spw_del_entry(const commonio_entry *entry) {
    commonio_del_entry(&shadow_db, entry);
}

// Keeps the shadow file in the order of the passwd file.
extern "C" int spw_sort(void) {
    return commonio_sort_wrt(&shadow_db, __pw_get_db());
}
