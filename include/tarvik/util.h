/* Files, time and password utilities: allocation that cannot fail, member
 * lists, a yes/no question and path names. */
#ifndef TARVIK_UTIL_H
#define TARVIK_UTIL_H

#include <stdbool.h>
#include <stddef.h>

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

#ifdef __cplusplus
}
#endif

#endif
