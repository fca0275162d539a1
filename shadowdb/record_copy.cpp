// Heap copies of passwd and shadow records. Each copy owns its record and
// every text in it; the free functions wipe the password first, so that no
// hash is left behind in freed memory.

#include <cstdlib>

#include "hostdb/records.hpp"
#include "tarvik/shadow.h"

using tarvik::hostdb::copy_text;
using tarvik::hostdb::wipe_text;

// Builds a zeroed struct, copies the numbers directly and then each text into its own allocation.
// When a text fails, the matching free function releases the partial copy, so callers get a
// complete record or null. The shadow pair also supplies the record operations of the shadow
// database.
extern "C" passwd *__pw_dup(const passwd *record) {
    auto *copy = static_cast<passwd *>(std::calloc(1, sizeof(passwd)));
    if (copy == nullptr) return nullptr;
    copy->pw_uid = record->pw_uid;
    copy->pw_gid = record->pw_gid;
    // The chain stops at the first failure: if pw_dir fails, pw_shell is still null from calloc,
    // and free ignores it.
    if (!copy_text(&copy->pw_name, record->pw_name) ||
        !copy_text(&copy->pw_passwd, record->pw_passwd) ||
        !copy_text(&copy->pw_gecos, record->pw_gecos) ||
        !copy_text(&copy->pw_dir, record->pw_dir) ||
        !copy_text(&copy->pw_shell, record->pw_shell)) {
        pw_free(copy);
        return nullptr;
    }
    return copy;
}

// Takes only records whose struct and texts are separately heap-allocated, as __pw_dup makes them;
// null is ignored.
extern "C" void pw_free(passwd *record) {
    if (record == nullptr) return;
    std::free(record->pw_name);
    wipe_text(record->pw_passwd);
    std::free(record->pw_passwd);
    std::free(record->pw_gecos);
    std::free(record->pw_dir);
    std::free(record->pw_shell);
    std::free(record);
}

extern "C" spwd *__spw_dup(const spwd *record) {
    auto *copy = static_cast<spwd *>(std::calloc(1, sizeof(spwd)));
    if (copy == nullptr) return nullptr;
    // Copied field by field, since a whole-struct assignment would share the source's text
    // pointers and a failed copy would then free them.
    copy->sp_lstchg = record->sp_lstchg;
    copy->sp_min = record->sp_min;
    copy->sp_max = record->sp_max;
    copy->sp_warn = record->sp_warn;
    copy->sp_inact = record->sp_inact;
    copy->sp_expire = record->sp_expire;
    copy->sp_flag = record->sp_flag;
    if (!copy_text(&copy->sp_namp, record->sp_namp) ||
        !copy_text(&copy->sp_pwdp, record->sp_pwdp)) {
        spw_free(copy);
        return nullptr;
    }
    return copy;
}

extern "C" void spw_free(spwd *record) {
    if (record == nullptr) return;
    std::free(record->sp_namp);
    wipe_text(record->sp_pwdp);
    std::free(record->sp_pwdp);
    // The struct goes last, because its pointers are needed to reach the texts.
    std::free(record);
}
