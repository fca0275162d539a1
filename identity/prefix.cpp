// The alternate prefix: the account, subordinate-ID and settings files of
// another system tree, and lookups that answer from that tree's files
// instead of the running system.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "identity/directory_option.hpp"
#include "identity/gid_text.hpp"
#include "platform/accounts.h"
#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/shadow.h"
#include "tarvik/subid.h"
#include "tarvik/util.h"

namespace {

// Set by process_prefix_flag and kept for the life of the process; null
// while no prefix is in force.
char *passwd_file = nullptr;
char *group_file = nullptr;
char *gshadow_file = nullptr;
char *shadow_file = nullptr;
char *subuid_file = nullptr;
char *subgid_file = nullptr;
char *settings_file = nullptr;

FILE *passwd_stream = nullptr;
FILE *group_stream = nullptr;

// The databases a prefix moves, each with where its new name is kept and
// how the database is told it.
struct MovedDatabase {
    const char *path;
    char **name;
    int (*set_name)(const char *);
};
constexpr MovedDatabase kMovedDatabases[] = {
    {"/system/etc/passwd", &passwd_file, pw_setdbname},
    {"/system/etc/group", &group_file, gr_setdbname},
    {"/system/etc/gshadow", &gshadow_file, sgr_setdbname},
    {"/system/etc/shadow", &shadow_file, spw_setdbname},
    {"/system/etc/subuid", &subuid_file, sub_uid_setdbname},
    {"/system/etc/subgid", &subgid_file, sub_gid_setdbname},
};

// A database keeps its file name in a buffer of fixed size. A longer name
// would be cut into the name of another file, and two cut names can be the
// same file, so such a prefix is refused rather than used.
constexpr std::size_t kLongestName = sizeof(commonio_db::filename) - 1;

bool names_fit(const char *prefix) {
    for (const MovedDatabase &db : kMovedDatabases) {
        if (std::strlen(prefix) + 1 + std::strlen(db.path) > kLongestName) return false;
    }
    return true;
}

// "%s/%s": the standard path is absolute, so the name holds a double slash.
char *below_prefix(const char *prefix, const char *path) {
    const std::size_t size = std::strlen(prefix) + std::strlen(path) + 2;
    char *name = static_cast<char *>(xmalloc(size));
    std::snprintf(name, size, "%s/%s", prefix, path);
    return name;
}

void close_stream(FILE *&stream) {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
}

// The prefixed trees are another system's files: opened close-on-exec, as
// the programs start others.
FILE *open_for_reading(const char *path) {
    return std::fopen(path, "re");
}

// The next line of the stream that the database's own parser reads as a
// record, so that the lookups and the database agree on every line. A line
// holding a NUL byte is not a record: cut there it could pass for one.
const void *next_record(FILE *stream, void *(*parse)(const char *)) {
    static char *line = nullptr;
    static std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stream)) >= 0) {
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        if (std::strlen(line) != static_cast<std::size_t>(length)) continue;
        if (const void *record = parse(line)) return record;
    }
    return nullptr;
}

// The lookups hand out one record of each kind, replaced by the next call,
// like the platform's own.
passwd *keep_passwd(const passwd *record) {
    static passwd *kept = nullptr;
    pw_free(kept);
    kept = record != nullptr ? __pw_dup(record) : nullptr;
    return kept;
}

group *keep_group(const group *record) {
    static group *kept = nullptr;
    gr_free(kept);
    kept = record != nullptr ? __gr_dup(record) : nullptr;
    return kept;
}

template <typename Record, typename Match>
const Record *find_in_file(const char *path, void *(*parse)(const char *), Match match) {
    FILE *stream = open_for_reading(path);
    if (stream == nullptr) return nullptr;
    const Record *found = nullptr;
    while ((found = static_cast<const Record *>(next_record(stream, parse))) != nullptr &&
           !match(*found)) {
    }
    std::fclose(stream);
    return found;
}

template <typename Match>
passwd *find_passwd(Match match) {
    return keep_passwd(find_in_file<passwd>(passwd_file, __pw_get_db()->ops->parse, match));
}

template <typename Match>
group *find_group(Match match) {
    return keep_group(find_in_file<group>(group_file, __gr_get_db()->ops->parse, match));
}

passwd *adjusted(passwd *pw) {
    if (pw != nullptr) android_setup_pwd(pw);
    return pw;
}

}  // namespace

extern "C" const char *process_prefix_flag(const char *short_opt, int argc, char **argv) {
    using namespace tarvik::identity;
    const char *prefix = find_directory_option("--prefix", short_opt, argc, argv);
    if (prefix == nullptr || *prefix == '\0' || std::strcmp(prefix, "/") == 0) return "";
    if (prefix[0] != '/') {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: prefix must be an absolute path\n"), Prog);
        std::exit(kUsageStatus);
    }
    if (!names_fit(prefix)) {
        std::fprintf(tarvik_logfd,
                     tarvik_gettext("%s: prefix too long: its file names must fit in %zu "
                                    "characters\n"),
                     Prog, kLongestName);
        std::exit(kUsageStatus);
    }
    // The prefix chooses where the locks, backups and replaced files go: a
    // set-ID program must not write them as root into a tree its user owns.
    if (getuid() != geteuid() || getgid() != getegid()) drop_to_real_ids();

    for (const MovedDatabase &db : kMovedDatabases) {
        *db.name = below_prefix(prefix, db.path);
        db.set_name(*db.name);
    }
    settings_file = below_prefix(prefix, "/system/etc/login.defs");
    setdef_config_file(settings_file);
    return prefix;
}

extern "C" struct passwd *prefix_getpwnam(const char *name) {
    if (passwd_file == nullptr) return android_polyfill_getpwnam(name);
    return find_passwd([name](const passwd &pw) { return std::strcmp(pw.pw_name, name) == 0; });
}

extern "C" struct passwd *prefix_getpwuid(uid_t uid) {
    if (passwd_file == nullptr) return adjusted(tarvik_getpwuid(uid));
    return find_passwd([uid](const passwd &pw) { return pw.pw_uid == uid; });
}

extern "C" struct group *prefix_getgrnam(const char *name) {
    if (group_file == nullptr) return tarvik_getgrnam(name);
    return find_group([name](const group &gr) { return std::strcmp(gr.gr_name, name) == 0; });
}

extern "C" struct group *prefix_getgrgid(gid_t gid) {
    if (group_file == nullptr) return tarvik_getgrgid(gid);
    return find_group([gid](const group &gr) { return gr.gr_gid == gid; });
}

extern "C" struct spwd *prefix_getspnam(const char *name) {
    if (shadow_file == nullptr) return getspnam(name);
    FILE *stream = open_for_reading(shadow_file);
    if (stream == nullptr) return nullptr;
    spwd *found = nullptr;
    while ((found = fgetspent(stream)) != nullptr && std::strcmp(found->sp_namp, name) != 0) {
    }
    std::fclose(stream);
    return found;
}

extern "C" struct group *prefix_getgr_nam_gid(const char *text) {
    if (text == nullptr) return nullptr;
    if (group_file == nullptr) return getgr_nam_gid(text);
    // The caller frees what it gets, so it is always a copy of its own.
    const auto gid = tarvik::identity::gid_from_text(text);
    const group *found = gid ? prefix_getgrgid(*gid) : prefix_getgrnam(text);
    return found != nullptr ? __gr_dup(found) : nullptr;
}

extern "C" void prefix_setpwent(void) {
    close_stream(passwd_stream);
    if (passwd_file != nullptr) passwd_stream = open_for_reading(passwd_file);
}

extern "C" struct passwd *prefix_getpwent(void) {
    if (passwd_stream == nullptr) return nullptr;
    return keep_passwd(
        static_cast<const passwd *>(next_record(passwd_stream, __pw_get_db()->ops->parse)));
}

extern "C" void prefix_endpwent(void) {
    if (passwd_file != nullptr) close_stream(passwd_stream);
}

extern "C" void prefix_setgrent(void) {
    if (group_file == nullptr) return;
    close_stream(group_stream);
    group_stream = open_for_reading(group_file);
}

extern "C" struct group *prefix_getgrent(void) {
    if (group_stream == nullptr) return nullptr;
    return keep_group(
        static_cast<const group *>(next_record(group_stream, __gr_get_db()->ops->parse)));
}

extern "C" void prefix_endgrent(void) {
    if (group_file != nullptr) close_stream(group_stream);
}
