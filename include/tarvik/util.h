/* Files, time and password utilities: allocation that cannot fail, member
 * lists, a yes/no question and path names. */
#ifndef TARVIK_UTIL_H
#define TARVIK_UTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Allocation that ends the process (status 13, after a message on
 * tarvik_logfd) instead of returning null. */
void *xmalloc(size_t size);
char *xstrdup(const char *text);
void xfree(void *pointer);

/* Member lists: null-terminated arrays of strings. A function that changes
 * a list returns a new array (sharing the unchanged strings) and leaves the
 * old one to the caller; nothing given is ever freed. */
char **add_list(char **list, const char *member);
char **del_list(char **list, const char *member);
char **dup_list(char *const *list);
bool is_on_list(char *const *list, const char *member);
/* Splits at every comma; empty pieces are kept. All pieces live in one
 * string that the list owns through its first entry. */
char **comma_to_list(const char *comma);

/* Reads one answer line from standard input: true for one beginning with
 * 'y' or 'Y'. With read_only the answer is "No", printed for the user. */
bool yes_or_no(bool read_only);
/* The part of path after its last '/' (a pointer into path). */
char *Basename(const char *path);

/* Dates and day numbers. */

/* The instant a free-form date text denotes ("2024-06-17 10:30",
 * "next thursday", "3 weeks ago"), relative to *now (the clock when now is
 * null); -1 when the text cannot be parsed or the instant not represented.
 * Not re-entrant: the parser keeps its state in the library. */
time_t get_date(const char *text, const time_t *now);
/* The grammar behind get_date, reading the text get_date was last given:
 * 0 when all of it matches, 1 on a syntax error, 2 when the parser's stack
 * would grow too deep. */
int gd_parse(void);
/* The parser's look-ahead token, its value, and the syntax errors counted
 * since the library was loaded. */
extern int gd_char;
extern int gd_lval;
extern int gd_nerrs;

/* The clock for dates written into account records: SOURCE_DATE_EPOCH when
 * it holds a valid time no later than now, else the current time. */
time_t gettime(void);
/* An administrator's date as a day number (days since 1970-01-01): a plain
 * number is taken as it is, anything else is parsed as a date. -1 for a
 * null or empty text, -2 for a text that is no valid date. */
long strtoday(const char *text);

/* Salts for new passwords: the setting string that crypt() takes, made of
 * the method's prefix, for SHA256 and SHA512 a rounds field, and random
 * characters of the l64a alphabet. Results are static storage that the
 * next call overwrites. */
#define GENSALT_SETTING_SIZE 100
#define MIN_SALT_SIZE 8
#define MAX_SALT_SIZE 44
/* meth: "MD5", "SHA256", "SHA512" or "DES"; null for the site's
 * ENCRYPT_METHOD (or MD5_CRYPT_ENAB). arg: null, or points to an int32_t
 * giving the SHA rounds (0 for the default). Never null. */
const char *crypt_make_salt(const char *meth, const void *arg);
/* salt_size random characters; a size outside MIN_SALT_SIZE to
 * MAX_SALT_SIZE is a programming error and aborts. */
const char *gensalt(size_t salt_size);
/* Appends "rounds=N$" to buf (a GENSALT_SETTING_SIZE buffer), except for
 * the default 5000 rounds, which crypt() assumes when there is no field. */
void SHA_salt_rounds_to_buf(char *buf, uint64_t rounds);
/* The rounds for a SHA setting: *arg when given, else a random number
 * between SHA_CRYPT_MIN_ROUNDS and SHA_CRYPT_MAX_ROUNDS; always within
 * 1000 to 999999999. */
uint64_t SHA_pick_salt_rounds(const void *arg);

/* Password quality: whether a new password may replace the old one. The
 * reasons are short texts such as "too short" or "rotated". */
struct passwd;
/* True when newpw passes; otherwise prints "Bad password: <reason>.  " on
 * standard output and returns false. pwdp is not read. */
bool obscure(const char *old, const char *newpw, const struct passwd *pwdp);
/* The site's rules (PASS_MIN_LEN, OBSCURE_CHECKS_ENAB, and for methods that
 * hash only the first PASS_MAX_LEN characters, the same comparisons on
 * those): the reason for refusing newpw, or null. */
const char *obscure_check(const char *old, const char *newpw);
/* The comparisons of old and new alone: the reason, or null. */
const char *password_weakness(const char *old, const char *newpw);

/* Home-directory trees. All of them walk by descriptors and never follow a
 * symbolic link found inside the tree, so a link planted or swapped in
 * while they run cannot send them outside it. remove_tree and chown_tree
 * take a tree of any depth and width with a few descriptors and memory
 * that grows with the depth only; when the tree's owner keeps moving
 * directories under the walk they fail with ESTALE rather than search for
 * them without end (what was done stays; a new call does the rest).
 * copy_tree, which holds
 * descriptors for every level it is in, fails with ELOOP on a source
 * deeper than TREE_DEPTH_MAX levels. An old ID of -1 matches any owner; a
 * new ID of -1 changes nothing. */
#define TREE_DEPTH_MAX 256
/* Copies src_root (copy_root: src_root itself to dst_root, which must not
 * exist; else its contents into the existing dst_root), handing files of
 * old_uid/old_gid over to new_uid/new_gid. Keeps modes, ACLs, extended
 * attributes (unless no_xattrs), times, holes, and hard links within the
 * tree; links to absolute paths inside src_root point into dst_root. A
 * dst_root that is src_root or lies below it fails with EINVAL before
 * anything is made. 0 or -1; what was copied before a failure stays. */
int copy_tree(const char *src_root, const char *dst_root, bool copy_root, bool no_xattrs,
              uid_t old_uid, uid_t new_uid, gid_t old_gid, gid_t new_gid);
/* Empties root (and with remove_root removes it). A root that is itself a
 * symbolic link, named with or without a final "/", is removed as a link
 * with remove_root and left alone without it (-1, ENOTDIR); its target is
 * never touched. 0 or -1. */
int remove_tree(const char *root, bool remove_root);
/* Hands the files of root over from old_uid/old_gid to new_uid/new_gid,
 * changing symbolic links themselves, never their targets. A root that is
 * a link to a directory is walked through the link, and the link itself
 * changed as its target's owner says. 0 or -1. */
int chown_tree(const char *root, uid_t old_uid, uid_t new_uid, gid_t old_gid, gid_t new_gid);

/* btrfs subvolumes, through the file system's own btrfs tool: 1 when no
 * usable tool exists, -1 when it could not be run, else its wait status. */
int btrfs_create_subvolume(const char *path);
int btrfs_remove_subvolume(const char *path);
/* 1 when path is the root of a btrfs subvolume, 0 when not, -1 on error. */
int btrfs_is_subvolume(const char *path);
/* 1 when path lies on btrfs, 0 when not, -1 when statfs fails. */
int is_btrfs(const char *path);

#ifdef __cplusplus
}
#endif

#endif
