/* Account lookups, as the suite answers them on every build.
 *
 * The same layer serves the device and the build and test host, and never
 * asks the C library's own lookups: it answers exactly as a current
 * Android device does, by name and by ID, except where noted below. Its
 * table of fixed IDs first; then the account files of five partitions
 * under the build's root, in the device's order: /system/etc/passwd (the
 * device's /etc/passwd), /vendor/etc/passwd, /odm/etc/passwd,
 * /product/etc/passwd and /system_ext/etc/passwd (the same for group),
 * each but the first taking only names with its partition's prefix
 * ("vendor_", "odm_", "product_", "system_ext_"); then the OEM IDs (oem_N)
 * and the per-user IDs of applications and isolated processes (uN_aM,
 * uN_iM; for groups also uN_aM_cache, uN_aM_ext, uN_aM_ext_cache and user
 * 0's all_aM) and other users' system services (uN_system and a few more).
 * IDs in the files are read as the device reads them (strtoul with base
 * 0, cut to 32 bits: "0x1771" is 6001, "010" is 8), since an ID the device
 * gives an account must never be handed out again. Names whose numbers
 * carry leading zeros are found as Android finds them. See
 * platform/android_ids.hpp. The host's own account files are never read,
 * so nothing outside the sandbox changes what a test sees.
 *
 * Where the suite differs from the device, on purpose:
 * - every name of /system/etc/passwd and group is read, not only those
 *   with "system_": the suite's own tools write names such as alice there;
 * - a file that does not end in a newline, which the device ignores whole,
 *   is read: the accounts in it are meant;
 * - spellings that Android accepts only by accident of its parsing
 *   (trailing text, blanks, signs, numbers that wrap, an index past its
 *   block, as in oem_2900abc or u0_a10000 for a group) are no account, so
 *   that a mistyped name never lands on an ID;
 * - an unknown name is never answered with another line: the device, with
 *   a line holding ID 0, answers every unknown name as that line, and with
 *   a line of too few fields may answer with the fields of the line before.
 *
 * The non-reentrant forms return static storage that the next call of the
 * same family overwrites; the reentrant forms return 0 with *result null
 * for an unknown entry, and ERANGE (also in errno) when the buffer is too
 * small.
 *
 * tarvik_getlogin is the login name of the calling process: as on Android,
 * which keeps no login records, the name of the real UID, or null. */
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
/* Sets the supplementary groups to `group` and every group of the group
 * files (as the lookups read them) that lists `user` as a member: 0, or -1
 * and errno. Android's own initgroups sets `group` alone. */
int tarvik_initgroups(const char *user, gid_t group);

#ifdef __cplusplus
}
#endif

#endif
