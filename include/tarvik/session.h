/* Login session services. */
#ifndef TARVIK_SESSION_H
#define TARVIK_SESSION_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct passwd;

/* Set by pw_auth (libacctcore): the clear text read at its prompt, or null
 * when the last check did not prompt. The text is static storage that the
 * next prompt overwrites. */
extern char *clear_pass;
/* When true (the default), pw_auth overwrites that text with zero bytes
 * before it returns; a caller that needs the text sets it false and wipes
 * the text itself. */
extern bool wipe_clear_pass;

/* Asks for the password of user (unless the reason or input makes that
 * unnecessary) and compares its hash with cipher, the stored hash. 0 when
 * accepted or when no check is due, nonzero otherwise (-1 when hashing
 * failed). input: the typed password when the caller has it, else null.
 * reason: 101 and 103 are always accepted; 102 is accepted for the
 * superuser or with input; 203 and 204 never prompt. */
int pw_auth(const char *cipher, const char *user, int reason, const char *input);

/* Returns only when the user types the right password: the shadow record's
 * hash, or passwd when user has no shadow record. Otherwise it logs the
 * failure, waits a second, says so on tarvik_logfd and ends the program
 * with status 1. program is not used. */
void passwd_check(const char *user, const char *passwd, const char *program);

/* Whether password matches ent->pw_passwd. A record with a null pw_name
 * stands for an unknown user: always false, but only after hashing the
 * password all the same, so that an unknown name is not refused at once. */
bool valid(const char *password, const struct passwd *ent);

/* Resource limits. */

/* Applies the site's restrictions to the session of pw: the private-group
 * file-creation mask (USERGROUPS_ENAB), then with QUOTAS_ENAB the entry of
 * /system/etc/limits for the user (never for the superuser) and the pri=,
 * ulimit= and umask= items of pw_gecos. Problems are logged and the login
 * goes on, except a refused login (L item): "Too many logins." on
 * tarvik_logfd, a two-second pause and exit status 1. */
void setup_limits(const struct passwd *pw);
/* Sets the soft and hard file-size limit to blocks of 512 bytes; the
 * result of setrlimit. */
int set_filesize_limit(int blocks);

#ifdef __cplusplus
}
#endif

#endif
