/* The line-oriented file database engine: one handle per account file, a
 * list of entries (one per line), lock files, and safe write-back. */
#ifndef TARVIK_COMMONIO_H
#define TARVIK_COMMONIO_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the engine needs to know about one kind of record. */
struct commonio_ops {
    void *(*dup)(const void *record);
    void (*free)(void *record);
    const char *(*getname)(const void *record);
    void *(*parse)(const char *line);
    int (*put)(const void *record, FILE *stream);
    char *(*fgets)(char *buffer, int size, FILE *stream);
    int (*fputs)(const char *text, FILE *stream);
    int (*open_hook)(void);
    int (*close_hook)(void);
};

/* One line of a loaded file, or one record added in memory. */
struct commonio_entry {
    char *line;
    void *eptr;
    struct commonio_entry *prev;
    struct commonio_entry *next;
    bool changed : 1;
    /* The line holds a NUL byte: it is never parsed, and is written back
     * whole by its length, which the engine keeps. */
    bool line_has_nul : 1;
};

struct commonio_storage;

/* One database file; statically initialised by the database that owns it. */
struct commonio_db {
    char filename[1024];
    const struct commonio_ops *ops;
    FILE *fp;
    uint32_t default_mode;
    uint32_t default_uid;
    uint32_t default_gid;
    struct commonio_entry *head;
    struct commonio_entry *tail;
    struct commonio_entry *cursor;
    bool changed : 1;
    bool is_open : 1;
    bool locked : 1;
    bool read_only : 1;
    bool name_set : 1;
    /* Engine-private: the memory of the loaded file and of every entry,
     * owned by this handle while it is loaded; null otherwise. */
    struct commonio_storage *storage;
};

typedef struct commonio_ops commonio_ops;
typedef struct commonio_entry commonio_entry;
typedef struct commonio_db commonio_db;

/* Naming, loading and iteration. */
int commonio_setname(struct commonio_db *db, const char *name);
bool commonio_present(const struct commonio_db *db);
int commonio_open(struct commonio_db *db, int mode);
int commonio_close(struct commonio_db *db);
int commonio_rewind(struct commonio_db *db);
const void *commonio_next(struct commonio_db *db);

/* Lock files. */
extern int held_lock_count;
int commonio_lock(struct commonio_db *db);
int commonio_lock_nowait(struct commonio_db *db, bool log);
int commonio_unlock(struct commonio_db *db);
int take_lock_file(const char *file, const char *lock, bool log);
bool has_two_links(const char *file);
int get_pid(const char *text, pid_t *pid);
void drop_lock_count(void);

/* Entry search, change and ordering. */
const void *commonio_locate(struct commonio_db *db, const char *name);
int commonio_update(struct commonio_db *db, const void *record);
int commonio_append(struct commonio_db *db, const void *record);
int commonio_remove(struct commonio_db *db, const char *name);
void commonio_del_entry(struct commonio_db *db, const struct commonio_entry *entry);
int commonio_sort(struct commonio_db *db, int (*cmp)(const void *, const void *));
int commonio_sort_wrt(struct commonio_db *db, const struct commonio_db *ref);
struct commonio_entry *first_entry_named(const struct commonio_db *db, const char *name);
struct commonio_entry *next_entry_named(const struct commonio_db *db, struct commonio_entry *from,
                                        const char *name);
void insert_entry_before_nis(struct commonio_db *db, struct commonio_entry *entry);
void append_entry(struct commonio_db *db, struct commonio_entry *entry);

/* Write-back and the directory-cache flush. */
#define SSSD_DB_PASSWD 0x001
#define SSSD_DB_GROUP 0x002
extern bool cache_flush_pending;
int write_backup(const char *backup, FILE *fp);
FILE *open_with_perms(const char *name, const char *mode, const struct stat *sb);
int write_all(const struct commonio_db *db);
int lrename(const char *oldname, const char *newname);
int flush_sssd_cache(int selection);

/* Runs a program with the given vectors (envp null: the current environment)
 * and waits for it; 0 when it ran, with its wait status in *status. */
int run_command(const char *cmd, const char *argv[], const char *envp[], int *status);

#ifdef __cplusplus
}
#endif

#endif
