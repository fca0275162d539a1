/* Process-wide pieces shared by every part of tarvik. */
#ifndef TARVIK_COMMON_H
#define TARVIK_COMMON_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The running program's name, the first field of most messages. Defined and
 * set by each program (or library consumer) before it calls library code. */
extern const char *Prog;

/* Where library code writes its error messages (standard error in the
 * programs). Defined and set by the program like Prog. */
extern FILE *tarvik_logfd;

/* Writes one message to the system log under the "C" locale, so that the
 * administrator's log reads the same whatever the user's language is. */
void tarvik_syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Translation hook for user-facing texts; returns the text unchanged. */
const char *tarvik_gettext(const char *msgid) __attribute__((format_arg(1)));

#ifdef __cplusplus
}
#endif

#endif
