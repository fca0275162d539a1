/* The passwd, group and gshadow databases on the engine, heap copies of
 * group records, the sequential gshadow reader and the field check used
 * before a record is written into one of the account files. */
#ifndef TARVIK_HOSTDB_H
#define TARVIK_HOSTDB_H

#include <grp.h>
#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#include "tarvik/commonio.h"

/* As with the shadow interface: the platform's record type and, where it
 * has them, its declarations of the sequential gshadow reader. */
#if defined(__has_include)
#if __has_include(<gshadow.h>)
#include <gshadow.h>
#define TARVIK_PLATFORM_GSHADOW_H 1
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TARVIK_PLATFORM_GSHADOW_H
struct sgrp {
    char *sg_namp;
    char *sg_passwd;
    char **sg_adm;
    char **sg_mem;
};

struct sgrp *sgetsgent(const char *line);
void setsgent(void);
void endsgent(void);
struct sgrp *getsgent(void);
struct sgrp *getsgnam(const char *name);
#endif

/* 0 when the text can be stored in a colon-separated file; -1 when it holds
 * one of the characters of `illegal`, or a control character. */
int valid_field(const char *field, const char *illegal);

/* The hash of a password with a salt: a setting string made for a new
 * password, or a stored hash, which reproduces itself for the right
 * password. Null when the method or salt is refused. The text lives until
 * the next call. */
char *pw_encrypt(const char *clear, const char *salt);

/* The passwd database. */
int pw_setdbname(const char *name);
const char *pw_dbname(void);
bool pw_file_present(void);
int pw_lock(void);
int pw_open(int mode);
const struct passwd *pw_locate(const char *name);
const struct passwd *pw_locate_uid(uid_t uid);
int pw_update(const struct passwd *record);
int pw_remove(const char *name);
int pw_rewind(void);
const struct passwd *pw_next(void);
int pw_close(void);
int pw_unlock(void);
struct commonio_db *__pw_get_db(void);

/* The group database. */
int gr_setdbname(const char *name);
const char *gr_dbname(void);
bool gr_file_present(void);
int gr_lock(void);
int gr_open(int mode);
const struct group *gr_locate(const char *name);
const struct group *gr_locate_gid(gid_t gid);
int gr_update(const struct group *record);
int gr_remove(const char *name);
int gr_rewind(void);
const struct group *gr_next(void);
int gr_close(void);
int gr_unlock(void);
struct commonio_db *__gr_get_db(void);

/* Heap copies of group records, owned by the caller. */
struct group *__gr_dup(const struct group *record);
void gr_free(struct group *record);

/* The gshadow database. */
int sgr_setdbname(const char *name);
const char *sgr_dbname(void);
bool sgr_file_present(void);
int sgr_lock(void);
int sgr_open(int mode);
const struct sgrp *sgr_locate(const char *name);
int sgr_update(const struct sgrp *record);
int sgr_remove(const char *name);
int sgr_rewind(void);
const struct sgrp *sgr_next(void);
int sgr_close(void);
int sgr_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
