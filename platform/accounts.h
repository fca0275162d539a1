/* Account lookups as the target platform answers them.
 *
 * On Android these are the C library's own functions. Elsewhere (the build
 * and test host, and the statically linked programs) our own layer answers
 * exactly as Android does, by name and by ID: its table of fixed IDs first,
 * then the platform's passwd and group files under the build's root, then
 * the OEM IDs (oem_N) and the per-user IDs of applications and isolated
 * processes (uN_aM, uN_iM; for groups also uN_aM_cache, uN_aM_ext,
 * uN_aM_ext_cache and user 0's all_aM) and other users' system services
 * (uN_system and a few more). Names whose numbers carry leading zeros are
 * found as Android finds them; spellings that Android accepts only by
 * accident of its parsing (trailing text, blanks, signs, numbers that wrap,
 * an index past its block) are no account, so that a mistyped name never
 * lands on an ID. See platform/android_ids.hpp. The host's own account files
 * are never read, so nothing outside the sandbox changes what a test sees.
 *
 * Callers use the tarvik_ names on both platforms. The non-reentrant forms
 * return static storage that the next call of the same family overwrites;
 * the reentrant forms return 0 with *result null for an unknown entry, and
 * ERANGE (also in errno) when the buffer is too small.
 *
 * tarvik_getlogin is the login name of the calling process. Android keeps no
 * login records and answers with the name of the real UID, or null; glibc
 * would consult utmp and the host's account files instead. */
#ifndef TARVIK_PLATFORM_ACCOUNTS_H
#define TARVIK_PLATFORM_ACCOUNTS_H

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__ANDROID__)

static inline struct passwd *tarvik_getpwnam(const char *name) {
    return getpwnam(name);
}
static inline struct passwd *tarvik_getpwuid(uid_t uid) {
    return getpwuid(uid);
}
static inline int tarvik_getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                                    struct passwd **result) {
    return getpwnam_r(name, pw, buffer, size, result);
}
static inline int tarvik_getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                                    struct passwd **result) {
    return getpwuid_r(uid, pw, buffer, size, result);
}
static inline struct group *tarvik_getgrnam(const char *name) {
    return getgrnam(name);
}
static inline struct group *tarvik_getgrgid(gid_t gid) {
    return getgrgid(gid);
}
static inline int tarvik_getgrnam_r(const char *name, struct group *gr, char *buffer, size_t size,
                                    struct group **result) {
    return getgrnam_r(name, gr, buffer, size, result);
}
static inline int tarvik_getgrgid_r(gid_t gid, struct group *gr, char *buffer, size_t size,
                                    struct group **result) {
    return getgrgid_r(gid, gr, buffer, size, result);
}
static inline char *tarvik_getlogin(void) {
    return getlogin();
}
static inline int tarvik_initgroups(const char *user, gid_t group) {
    return initgroups(user, group);
}

#else

struct passwd *tarvik_getpwnam(const char *name);
struct passwd *tarvik_getpwuid(uid_t uid);
int tarvik_getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                      struct passwd **result);
int tarvik_getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                      struct passwd **result);
struct group *tarvik_getgrnam(const char *name);
struct group *tarvik_getgrgid(gid_t gid);
int tarvik_getgrnam_r(const char *name, struct group *gr, char *buffer, size_t size,
                      struct group **result);
int tarvik_getgrgid_r(gid_t gid, struct group *gr, char *buffer, size_t size,
                      struct group **result);
char *tarvik_getlogin(void);
/* Sets the supplementary groups to `group` and every group of the
 * platform's group file that lists `user` as a member: 0, or -1 and errno. */
int tarvik_initgroups(const char *user, gid_t group);

#endif

#ifdef __cplusplus
}
#endif

#endif
