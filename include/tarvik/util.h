/* Files, time and password utilities: allocation that cannot fail, member
 * lists, a yes/no question and path names. */
#ifndef TARVIK_UTIL_H
#define TARVIK_UTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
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

#ifdef __cplusplus
}
#endif

#endif
