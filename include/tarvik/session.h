/* Login session services. */
#ifndef TARVIK_SESSION_H
#define TARVIK_SESSION_H

#include <pwd.h>
#include <stdbool.h>

#include "tarvik/shadow.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identity switch and tty ownership. */

/* Gives the terminal on standard input to the user, with the group
 * TTYGROUP (else the user's primary group) and the mode TTYPERM (default
 * 0600). Does nothing when standard input is not a terminal. Ends the
 * program (status 1) when the terminal cannot be changed, unless it lives
 * on a read-only file system. */
void chown_tty(const struct passwd *pw);
/* The group ID and the supplementary groups of the user: 0, or -1 after a
 * message and a system-log entry. */
int setup_groups(const struct passwd *pw);
/* The user ID of the user: 0, or -1 after a message and a system-log entry. */
int change_uid(const struct passwd *pw);
/* setup_groups, the CONSOLE_GROUPS extra groups for a console login, then
 * change_uid: 0, or -1 when the caller must not go on with the session. */
int setup_uid_gid(const struct passwd *pw, bool console_login);
/* Adds the groups named in list (separated by ',' or ':') to the process's
 * supplementary groups: 0 when nothing had to change, -1 on failure, else
 * the result of setgroups. */
int add_groups(const char *list);
/* Prepares a password-changing process: no core files, no inherited
 * limits, no interrupting signals, file-creation mask 077. */
void pwd_init(void);

/* Password aging checks. */

/* 0 usable, 1 password expired (change it), 2 inactive, 3 account expired;
 * 0 when sp is null. */
int isexpired(const struct passwd *pw, const struct spwd *sp);
/* 0 when nothing is due; 1 after a successful password change by
 * /usr/bin/passwd run as the user. Otherwise ends the program (status 1). */
int expire(const struct passwd *pw, const struct spwd *sp);
/* Warns on standard output when the password is due within sp_warn days. */
void agecheck(const struct spwd *sp);

#ifdef __cplusplus
}
#endif

#endif
