/* Files, time and password utilities: allocation that cannot fail, member
 * lists, a yes/no question and path names. */
#ifndef TARVIK_UTIL_H
#define TARVIK_UTIL_H

#include <stdbool.h>
#include <stddef.h>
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

#ifdef __cplusplus
}
#endif

#endif
