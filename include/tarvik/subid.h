/* Subordinate user and group ID ranges: the record and its files, the
 * queries and allocation on them, the service entry points the programs
 * call, and the module selection that can answer the queries instead. */
#ifndef TARVIK_SUBID_H
#define TARVIK_SUBID_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "tarvik/commonio.h"

#ifdef __cplusplus
#include <atomic>
#else
#include <stdatomic.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One line of a subordinate ID file: owner:start:count. */
struct subid_record {
    char *owner; /* account name, or the decimal text of a numeric uid */
    uint64_t start;
    uint64_t count;
};

/* One range handed to callers. */
struct id_range {
    uint64_t start;
    uint64_t count;
};

enum id_kind {
    ID_KIND_UID = 1,
    ID_KIND_GID = 2,
};

/* The records and their files. */
extern struct commonio_db subuid_db;
extern struct commonio_db subgid_db;
extern const struct commonio_ops subid_record_ops;
void *subid_record_dup(const void *record);
void subid_record_free(void *record);
void *subid_record_parse(const char *line);
int subid_record_put(const void *record, FILE *stream);
int subid_record_cmp(const void *left, const void *right);
/* strtoul with base 0 over the whole text; 1 and the value, or 0. */
int getulong(const char *text, unsigned long *result);

/* Thin operations on the uid file and the gid file. The ones that read
 * records expect the caller to have opened the database. */
int sub_uid_setdbname(const char *path);
int sub_gid_setdbname(const char *path);
struct commonio_db *sub_uid_dbname(void);
struct commonio_db *sub_gid_dbname(void);
bool sub_uid_file_present(void);
bool sub_gid_file_present(void);
int sub_uid_lock(void);
int sub_gid_lock(void);
int sub_uid_open(int mode);
int sub_gid_open(int mode);
bool sub_uid_has_owner(const char *owner);
bool sub_gid_has_owner(const char *owner);
bool have_sub_uids(const char *owner, uid_t start, unsigned long count);
bool have_sub_gids(const char *owner, gid_t start, unsigned long count);
/* -95 (negated EOPNOTSUPP) while a subid module is active, else 1 or 0. */
int sub_uid_add_range(const char *owner, uid_t start, unsigned long count);
int sub_gid_add_range(const char *owner, gid_t start, unsigned long count);
int sub_uid_remove_range(const char *owner, uid_t start, unsigned long count);
int sub_gid_remove_range(const char *owner, gid_t start, unsigned long count);
int sub_uid_close(void);
int sub_gid_close(void);
int sub_uid_unlock(void);
int sub_gid_unlock(void);
/* First ID of a free block within [min, max], or (uid_t)-1 / (gid_t)-1. */
uid_t sub_uid_find_free_range(uid_t min, uid_t max, unsigned long count);
gid_t sub_gid_find_free_range(gid_t min, gid_t max, unsigned long count);

/* Queries that open and close the database themselves; the arrays belong
 * to the caller. */
int list_owner_ranges(const char *owner, enum id_kind kind, struct id_range **result);
int find_subid_owners(uint64_t id, enum id_kind kind, uid_t **result);

/* Queries on a loaded database. */
const struct subid_record *locate_owner_range(struct commonio_db *db, const char *owner,
                                              uint64_t id);
bool has_range(struct commonio_db *db, const char *owner, uint64_t start, uint64_t count);
bool owner_has_any_range(struct commonio_db *db, const char *owner);
int push_owner_uid(uid_t **result, const char *owner, int n);

/* Allocation and release. find_free_range fails with UINT64_MAX. */
uint64_t find_free_range(struct commonio_db *db, uint64_t min, uint64_t max, uint64_t count);
int add_owner_range(struct commonio_db *db, const char *owner, uint64_t start, uint64_t count);
int remove_owner_range(struct commonio_db *db, const char *owner, uint64_t start, uint64_t count);
bool claim_subid_range(struct subid_record *range, enum id_kind kind, bool reuse);
bool release_subid_range(struct subid_record *range, enum id_kind kind);

/* Why an owner cannot be stored as a record line with these numbers and
 * read back as the same record (a short phrase), or null when it can. */
const char *subid_owner_problem(const char *owner, uint64_t start, uint64_t count);

/* Service entry points. */
bool subid_setup(const char *progname, FILE *logfd);
int subid_list_ranges(const char *owner, enum id_kind kind, struct id_range **ranges);
int subid_list_uid_ranges(const char *owner, struct id_range **ranges);
int subid_list_gid_ranges(const char *owner, struct id_range **ranges);
int subid_find_owners(uint64_t id, enum id_kind kind, uid_t **owners);
int subid_find_uid_owners(uid_t id, uid_t **owners);
int subid_find_gid_owners(gid_t id, uid_t **owners);
bool subid_claim_range(struct subid_record *range, bool reuse, enum id_kind kind);
bool subid_claim_uid_range(struct subid_record *range, bool reuse);
bool subid_claim_gid_range(struct subid_record *range, bool reuse);
bool subid_release_range(struct subid_record *range, enum id_kind kind);
bool subid_release_uid_range(struct subid_record *range);
bool subid_release_gid_range(struct subid_record *range);
/* Releases an array of records built by the caller with malloc (each owner
 * text and each record separately) and the array itself. Copies made by
 * subid_record_dup go back through subid_record_free instead. */
void subid_free_records(struct subid_record **records, int count);

/* Module selection. A module named on the "subid:" line of the switch file
 * answers the queries; each entry returns 0 on success. */
int tarvik_subid_has_range(const char *owner, uint64_t start, uint64_t count, enum id_kind kind,
                           bool *result);
int tarvik_subid_list_owner_ranges(const char *owner, enum id_kind kind, struct id_range **ranges,
                                   int *count);
int tarvik_subid_find_subid_owners(uint64_t id, enum id_kind kind, uid_t **owners, int *count);

struct subid_module {
    int (*has_range)(const char *owner, uint64_t start, uint64_t count, enum id_kind kind,
                     bool *result);
    int (*list_owner_ranges)(const char *owner, enum id_kind kind, struct id_range **ranges,
                             int *count);
    int (*find_subid_owners)(uint64_t id, enum id_kind kind, uid_t **owners, int *count);
    void *handle;
};

extern struct subid_module *active_subid_module;
#ifdef __cplusplus
extern std::atomic_flag module_init_started;
extern std::atomic<bool> module_init_done;
#else
extern atomic_flag module_init_started;
extern atomic_bool module_init_done;
#endif
void subid_module_init(const char *path);
struct subid_module *subid_module_get(void);
bool subid_module_ready(void);
void subid_module_exit(void);

#ifdef __cplusplus
}
#endif

#endif
