/* Shadow password file access: the line parser, the sequential reader of
 * the shadow file, the locked shadow database on the engine, heap copies of
 * passwd and shadow records, and the global passwd/shadow lock. */
#ifndef TARVIK_SHADOW_H
#define TARVIK_SHADOW_H

#include <pwd.h>
#include <stdbool.h>
#include <stdio.h>

#include "tarvik/commonio.h"

/* The record type is the platform's own. Where the platform declares the
 * traditional shadow interface (sgetspent, getspnam, lckpwdf, ...), its
 * declarations are the ones in force: ours define the same names with the
 * same signatures, and a second declaration here could disagree with the
 * platform's in details such as C++ exception specifications. */
#if defined(__has_include)
#if __has_include(<shadow.h>)
#include <shadow.h>
#define TARVIK_PLATFORM_SHADOW_H 1
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TARVIK_PLATFORM_SHADOW_H
struct spwd {
    char *sp_namp;
    char *sp_pwdp;
    long sp_lstchg;
    long sp_min;
    long sp_max;
    long sp_warn;
    long sp_inact;
    long sp_expire;
    unsigned long sp_flag;
};

struct spwd *sgetspent(const char *line);
void setspent(void);
void endspent(void);
struct spwd *fgetspent(FILE *stream);
struct spwd *getspent(void);
struct spwd *getspnam(const char *name);
int lckpwdf(void);
int ulckpwdf(void);
#endif

/* Strict conversion of a whole text (base 0: decimal, 0 octal, 0x hex);
 * 1 and *result set on success, 0 and *result untouched otherwise. */
int getlong(const char *text, long *result);

/* The shadow database: one process-wide handle on the engine. */
extern struct commonio_db shadow_db;
extern const struct commonio_ops shadow_ops;

int spw_setdbname(const char *name);
const char *spw_dbname(void);
bool spw_file_present(void);
int spw_lock(void);
int spw_open(int mode);
const struct spwd *spw_locate(const char *name);
int spw_update(const struct spwd *record);
int spw_remove(const char *name);
int spw_rewind(void);
const struct spwd *spw_next(void);
int spw_close(void);
int spw_unlock(void);
struct commonio_entry *__spw_get_head(void);
/* Unlinks the entry without releasing it: a record the caller obtained from
 * it stays valid, and becomes the caller's to release with spw_free. An
 * iteration with spw_next continues after the unlinked entry. */
void __spw_del_entry(const struct commonio_entry *entry);
int spw_sort(void);

/* Heap copies owned by the caller; the free functions wipe the password. */
struct passwd *__pw_dup(const struct passwd *record);
void pw_free(struct passwd *record);
struct spwd *__spw_dup(const struct spwd *record);
void spw_free(struct spwd *record);

/* Line reading that joins lines ending in a backslash, and plain writing. */
char *fgetsx(char *buffer, int size, FILE *stream);
int fputsx(const char *text, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
