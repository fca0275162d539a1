/* Login session services: password verification, password aging, identity
 * switch and tty ownership, the session environment and the start of the
 * user's shell, resource limits, login messages and prompts. */
#ifndef TARVIK_SESSION_H
#define TARVIK_SESSION_H

#include <pwd.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#if defined(__ANDROID__)
/* The device's login record; a system header stays out of the C block below. */
#include <utmp.h>
#endif

#include "tarvik/shadow.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* The environment of the session being started: newenvc entries of the
 * form NAME=value, each owned by the table, then a null pointer. The table
 * may be installed as environ; addenv keeps environ pointing at it when it
 * moves. */
extern char **newenvp;
extern size_t newenvc;
/* Starts the empty table; called once, before the other functions. */
void initenv(void);
/* Adds NAME=value, or replaces the variable of that name. With a null
 * value, name is a whole NAME=value text (a text without '=' is ignored).
 * Says "Environment overflow" on tarvik_logfd when the table cannot grow. */
void addenv(const char *name, const char *value);
/* Takes the words typed after the login name: NAME=value words are added
 * unless they set a forbidden variable (then refused on standard output),
 * other words become L1, L2 and so on. Words of 1024 characters or more
 * are skipped. */
void set_env(int argc, char *const *argv);
/* Removes from environ, in place, the variables that a privileged program
 * must not inherit (search paths, loader settings, the shell's start-up
 * files) and locale variables holding a '/'. */
void sanitize_env(void);

/* Session start, in the order a login program takes the steps. */

/* Enters pw->pw_dir (with DEFAULT_HOME, "/" when it cannot) and adds HOME,
 * SHELL, USER, LOGNAME, PATH, MAIL (with MAIL_CHECK_ENAB) and the
 * ENVIRON_FILE variables to the table. pw_dir and an empty pw_shell may be
 * replaced, the old text freed: the record must own separately allocated
 * texts. Ends the program (status 1) when no directory can be entered. */
void setup_env(struct passwd *pw);
/* Makes pw->pw_dir the root directory; ends the program (status 1) when it
 * is not absolute or cannot be entered. */
void subsystem(const struct passwd *pw);
/* Adds TERM for the terminal line (as "tty1") from TTYTYPE_FILE, unless
 * TERM is set in the process environment. */
void ttytype(const char *line);
/* "TZ=..." from the first line of the file path, else from ENV_TZ, else
 * "TZ=CST6CDT". A static buffer that the next call overwrites. */
char *tz(const char *path);
/* Executes file with argument zero arg ("-" and file's last component when
 * null) and environment envp; an executable text without "#!" line runs
 * under /bin/sh. Returns only on failure, after a perror-style report:
 * the error number. */
int shell(const char *file, const char *arg, char *const envp[]);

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

/* Login messages and prompts. */

/* Prints the ISSUE_FILE text and prompt (a format with at most one %s, for
 * the host name) unless prompt is null, then reads one line: the login name
 * into name (at most name_size - 1 characters and a terminator), further
 * words to set_env (NAME=value as typed, other words as L1=, L2= and so
 * on). Ends the program (status 1) at end of input, on a line too long for
 * a name line, and on SIGQUIT or SIGTSTP while it waits. */
void login_prompt(const char *prompt, char *name, int name_size);
/* Copies the MOTD_FILE files (a ':'-separated list) to standard output. */
void motd(void);
/* With MAIL_CHECK_ENAB, one line on standard output about the mail in
 * MAILDIR/new or the MAIL file. */
void mailcheck(void);
/* Whether the login messages are kept from the user: HUSHLOGIN_FILE is an
 * absolute file listing user names and shells, or the name of a file in
 * the user's home directory (as the device reports it) whose existence
 * hushes. */
bool hushed(const char *username);
/* Whether tty (with or without "/dev/") is a console: every terminal when
 * CONSOLE is unset or names a file that cannot be read, else those in the
 * CONSOLE file (one per line) or list (separated by ':'). */
bool console(const char *tty);
/* Records a switch from old_name to name on tty in the system log and,
 * with SULOG_FILE, in that file (created with mode 0600, owned by group 0).
 * Ends the program (status 1) if the caller's group cannot be restored. */
void sulog(const char *tty, bool success, const char *old_name, const char *name);

/* Login failure records and last-login records. The record structures have
 * the device's layouts (little-endian, 64-bit times), whatever the host
 * building them uses, because the files move between the two. */

#if defined(__ANDROID__)
typedef struct utmp tarvik_utmp;
#else
/* The device's 400-byte login record (platform/login_records.h). */
typedef struct tarvik_utmp tarvik_utmp;
#endif

/* One user's 32-byte record in the failure-count file, at uid * 32. */
struct faillog_record {
    int16_t fl_count;    /* failures since the last successful login */
    int16_t fl_max;      /* failures before a login is refused; 0: no limit */
    char fl_line[12];    /* terminal of the last failure */
    int64_t fl_time;     /* time of the last failure */
    int64_t fl_locktime; /* seconds after it that a refused user is let in;
                            0: refused until the count is reset */
};

/* One user's 296-byte record in the last-login file, at uid * 296. */
struct tarvik_lastlog {
    int64_t ll_time;
    char ll_line[32];
    char ll_host[256];
};

/* Counts one failed login of uid on tty; rec receives the updated record.
 * Does nothing when the failure-count file does not exist. */
void failure(uid_t uid, const char *tty, struct faillog_record *rec);
/* Nonzero when uid may log in, 0 when too many failures refuse it. rec
 * receives the record as read. With failed false a permitted login resets
 * the count on file (rec keeps the count as read). */
int failcheck(uid_t uid, struct faillog_record *rec, bool failed);
/* Tells the user on standard output how many failures there were. */
void failprint(const struct faillog_record *rec);
/* Appends attempt to the FTMP_FILE failure log, when that file exists. */
void failtmp(const char *username, const tarvik_utmp *attempt);

/* Records the login of pw on line from host in the last-login file (never
 * created here); previous, when not null, receives the record it replaces. */
void dolastlog(struct tarvik_lastlog *previous, const struct passwd *pw, const char *line,
               const char *host);
/* A copy (the caller frees it) of this process's login record on its
 * terminal, or null. Ends the program (status 1) when a record must be
 * compared and standard input has no terminal name. */
tarvik_utmp *get_current_utmp(void);
/* A new record (the caller frees it) of a login of name on line from host
 * (null or empty: ut's host), with ut's identifier when ut is not null. */
tarvik_utmp *prepare_utmp(const char *name, const char *line, const char *host,
                          const tarvik_utmp *ut);
/* Writes ut to the login-record database and appends it to the history
 * file: 0, or 1 when the database refused it. */
int setutmp(tarvik_utmp *ut);

#ifdef __cplusplus
}
#endif

#endif
