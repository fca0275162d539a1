/* The platform's login-record database: who is logged in on which line.
 *
 * Android keeps no such database; its C library's functions find no record
 * and accept none. Elsewhere our own layer answers the same way, unless a
 * test has supplied a database (platform/login_records.hpp). The record is
 * the target's 400-byte layout, never the host's. */
#ifndef TARVIK_PLATFORM_LOGIN_RECORDS_H
#define TARVIK_PLATFORM_LOGIN_RECORDS_H

#if defined(__ANDROID__)

#include <utmp.h>

typedef struct utmp tarvik_utmp;

static inline void tarvik_setutent(void) {
    setutent();
}
static inline tarvik_utmp *tarvik_getutent(void) {
    return getutent();
}
static inline tarvik_utmp *tarvik_pututline(const tarvik_utmp *record) {
    return pututline(record);
}
static inline void tarvik_endutent(void) {
    endutent();
}

#else

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LOGIN_PROCESS
#define LOGIN_PROCESS 6
#endif
#ifndef USER_PROCESS
#define USER_PROCESS 7
#endif

typedef struct tarvik_utmp {
    int16_t ut_type;
    int32_t ut_pid;
    char ut_line[32];
    char ut_id[4];
    char ut_user[32];
    char ut_host[256];
    struct {
        int16_t e_termination;
        int16_t e_exit;
    } ut_exit;
    int64_t ut_session;
    struct {
        int64_t tv_sec;
        int64_t tv_usec;
    } ut_tv;
    int32_t ut_addr_v6[4];
    char unused[20];
} tarvik_utmp;

/* Rewinds the database. */
void tarvik_setutent(void);
/* The next record (storage the next call overwrites), or null at the end
 * and when there is no database. */
tarvik_utmp *tarvik_getutent(void);
/* Stores a copy of record; null when the database refuses it (always when
 * there is none). */
tarvik_utmp *tarvik_pututline(const tarvik_utmp *record);
void tarvik_endutent(void);

#ifdef __cplusplus
}
#endif

#endif

#endif
