/* Account identity services. */
#ifndef TARVIK_IDENTITY_H
#define TARVIK_IDENTITY_H

#include <grp.h>
#include <pwd.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Android passwd adjustment. The platform's records describe Android's
 * fixed and application IDs, not login accounts, so every record this
 * system obtains gets the deliverable's password, gecos, home and shell.
 * The adjustment only stores pointers to constant texts. */
void android_setup_pwd(struct passwd *pw);
/* The platform's getpwnam, adjusted; static storage, null when unknown. */
struct passwd *android_polyfill_getpwnam(const char *name);
/* The platform's reentrant lookups, adjusted when they return 0. */
int android_polyfill_getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                                struct passwd **result);
int android_polyfill_getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                                struct passwd **result);

/* Account lookups whose results the caller owns: heap copies, freed with
 * pw_free, gr_free or spw_free; null when there is no such entry. They end
 * the program (status 13) when memory runs out. */
struct spwd;
struct passwd *xandroid_polyfill_getpwnam(const char *name);
struct passwd *xandroid_polyfill_getpwuid(uid_t uid);
struct group *xgetgrnam(const char *name);
struct group *xgetgrgid(gid_t gid);
struct spwd *xgetspnam(const char *name);
/* The group numbered by a whole decimal text that fits a GID, otherwise
 * the group of that name. */
struct group *getgr_nam_gid(const char *text);
/* The invoking user: the login name's record when it has the real UID,
 * else the real UID's record. */
struct passwd *get_my_pwent(void);
/* Fills pwent with heap copies of the user's record, the password taken
 * from the shadow file when it has the user; pw_name null for no user. */
void pw_entry(const char *name, struct passwd *pwent);
/* A shadow record for pw: its name and password (not copies), changed
 * today, no aging limits but a maximum of 10000 days. Static storage,
 * replaced by the next call. */
struct spwd *pwd_to_spwd(const struct passwd *pw);

/* Alternate root and prefix, taken from the command line before the
 * program parses its options (the arguments stay in place). The option is
 * "--root DIR", "--root=DIR" or short_opt followed by DIR (likewise
 * "--prefix"); a bad command line ends the program with status 3.
 * process_root_flag gives up set-ID privileges and makes DIR the root
 * directory. process_prefix_flag redirects the account, shadow,
 * subordinate-ID and settings files to the same paths below DIR and returns
 * DIR, or "" when there is no prefix (none, empty, or "/"); a set-ID
 * program gives up its privileges for a prefix too. */
void process_root_flag(const char *short_opt, int argc, char **argv);
const char *process_prefix_flag(const char *short_opt, int argc, char **argv);
/* Lookups in the prefixed files while a prefix is in force, otherwise in
 * the running system (passwd records adjusted for Android). Records are
 * static storage replaced by the next call of the same kind, except that
 * prefix_getgr_nam_gid returns a heap copy the caller frees (gr_free). */
struct passwd *prefix_getpwnam(const char *name);
struct passwd *prefix_getpwuid(uid_t uid);
struct group *prefix_getgrnam(const char *name);
struct group *prefix_getgrgid(gid_t gid);
struct spwd *prefix_getspnam(const char *name);
struct group *prefix_getgr_nam_gid(const char *text);
/* Enumeration of the prefixed passwd and group files; without a prefix
 * there are no records. */
void prefix_setpwent(void);
struct passwd *prefix_getpwent(void);
void prefix_endpwent(void);
void prefix_setgrent(void);
struct group *prefix_getgrent(void);
void prefix_endgrent(void);

/* The ID for a new user or group: free in the passwd (group) database the
 * caller holds open, unwritten entries included, and in the system's
 * lookup, within the configured range for system or ordinary accounts. A
 * preferred ID (may be null) is taken when it is free. 0 and the ID, or -1
 * after a message (nothing stored). */
int find_new_uid(bool sys_user, uid_t *uid, const uid_t *preferred_uid);
int find_new_gid(bool sys_group, gid_t *gid, const gid_t *preferred_gid);

/* Subordinate ranges for new accounts: a free block of SUB_UID_COUNT (or
 * SUB_GID_COUNT) IDs between SUB_UID_MIN and SUB_UID_MAX in the subuid (or
 * subgid) database, which the caller holds open. 0 and the range, or -1
 * after a message (nothing stored). */
int find_new_sub_uids(uid_t *range_start, unsigned long *range_count);
int find_new_sub_gids(gid_t *range_start, unsigned long *range_count);

/* Names and ID arguments. Valid names match [a-z_][a-z0-9_-]*[$]? within
 * 32 (user) or 16 (group) characters; allow_bad_names relaxes the
 * character rule, never the length. */
extern int allow_bad_names; /* a boolean */
bool is_valid_user_name(const char *name);
bool is_valid_group_name(const char *name);
/* 1 and the value for a whole decimal text that fits a uid_t, else 0. */
int get_uid(const char *text, uid_t *uid);
/* Ranges N, -N, N- and N-M of decimal numbers: 1 when valid, else 0. */
int getrange(const char *range, unsigned long *min, bool *has_min, unsigned long *max,
             bool *has_max);

/* User-namespace ID maps: one entry per "inside outside length" triple. */
struct id_map_entry {
    uint64_t inside_start;
    uint64_t outside_start;
    uint64_t length;
};
/* A new table (the caller frees it) of `ranges` mappings read from argv, or
 * null; stops the program (status 1) on overflow. */
struct id_map_entry *get_map_ranges(int ranges, int argc, char **argv);
/* Writes the table to map_file ("uid_map" or "gid_map") below proc_dir_fd
 * in one write, keeping only the capability it needs; stops the program
 * (status 1) on any failure. */
void write_mapping(int proc_dir_fd, int ranges, const struct id_map_entry *mappings,
                   const char *map_file, uid_t ruid);
/* Whether a uid map (cap CAP_SETUID) maps the outside ID 0. */
bool maps_lower_root(int cap, int ranges, const struct id_map_entry *mappings);

/* 1 (after a message) when a process sharing our root directory runs as
 * the user, or in another user namespace under one of its subordinate
 * UIDs; 0 otherwise. A subuid database the caller holds open is used as it
 * is and left open. */
int user_busy(const char *name, uid_t uid);

/* Cleanup actions: run newest first by do_cleanups, only in the process
 * that registered the first one. At most CLEANUP_FUNCTIONS - 1 at once. */
#define CLEANUP_FUNCTIONS 10
typedef void (*cleanup_function)(void *arg);
void add_cleanup(cleanup_function pcf, void *arg);
void del_cleanup(cleanup_function pcf);
void do_cleanups(void);
/* The argument of the cleanup_report_mod_* actions; they read `action`. */
struct cleanup_info_mod {
    char *audit_msg;
    char *action;
    char *name;
};
void cleanup_report_add_user(void *user_name);
void cleanup_report_add_user_passwd(void *user_name);
void cleanup_report_add_user_shadow(void *user_name);
void cleanup_report_mod_passwd(void *cleanup_info);
void cleanup_report_add_group(void *group_name);
void cleanup_report_del_group(void *group_name);
void cleanup_report_add_group_group(void *group_name);
void cleanup_report_add_group_gshadow(void *group_name);
void cleanup_report_del_group_group(void *group_name);
void cleanup_report_del_group_gshadow(void *group_name);
void cleanup_report_mod_group(void *cleanup_info);
void cleanup_report_mod_gshadow(void *cleanup_info);
void cleanup_unlock_passwd(void *unused);
void cleanup_unlock_shadow(void *unused);
void cleanup_unlock_group(void *unused);
void cleanup_unlock_gshadow(void *unused);

#ifdef __cplusplus
}
#endif

#endif
