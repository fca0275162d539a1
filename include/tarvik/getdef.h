/* Site settings, read from a file of "NAME value" lines.
 *
 * The default file is /system/etc/login.defs; setdef_config_file names
 * another one. Lines: a name, white space, then the value up to the end of
 * the line (trailing white space dropped; a value written in double quotes
 * is taken between them as it stands). Blank lines and lines whose first
 * non-blank character is '#' are ignored; a later line for the same name
 * replaces an earlier one. A missing file means that nothing is set. */
#ifndef TARVIK_GETDEF_H
#define TARVIK_GETDEF_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value as written, or null when unset. Valid until the end of the
 * process; callers never free it. */
const char *getdef_str(const char *name);
/* True only for "yes" in any letter case; unset and other values are false. */
bool getdef_bool(const char *name);
/* Numbers in C notation (decimal, 0 octal, 0x hex); fallback when the
 * setting is unset, malformed or out of the result type's range. */
int getdef_num(const char *name, int fallback);
long getdef_long(const char *name, long fallback);
unsigned long getdef_ulong(const char *name, unsigned long fallback);
/* Reads settings from path from now on; 0, or -1 for a null path. */
int setdef_config_file(const char *path);

#ifdef __cplusplus
}
#endif

#endif
