// The last-login file, and the login records of the session being started.
#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "platform/login_records.h"
#include "session/signal_action.hpp"
#include "tarvik/common.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tarvik/util.h"
#include "util/check.hpp"

// The device's layout, which the file keeps whatever the host's types are.
// Records go to the files as they are in memory: the byte order is the
// device's only on a little-endian machine. (The login record's layout is
// checked with its definition, platform/login_records.cpp.)
static_assert(std::endian::native == std::endian::little);
static_assert(std::is_trivially_copyable_v<tarvik_lastlog>);
static_assert(sizeof(tarvik_lastlog) == 296);
static_assert(offsetof(tarvik_lastlog, ll_time) == 0);
static_assert(offsetof(tarvik_lastlog, ll_line) == 8);
static_assert(offsetof(tarvik_lastlog, ll_host) == 40);
static_assert(sizeof(tarvik_lastlog::ll_host) == 256);
static_assert(std::is_trivially_copyable_v<tarvik_utmp>);
static_assert(sizeof(tarvik_utmp) == 400);

namespace {

constexpr const char *kLastlog = TARVIK_PATH_LASTLOG;
constexpr const char *kWtmp = TARVIK_PATH_WTMP;

// The full path of the terminal on standard input, kept for the process.
char g_tty_name[201];

// In 64 bits: a high UID times the record size overflows 32.
off_t record_offset(uid_t uid) {
    return static_cast<off_t>(static_cast<uint64_t>(static_cast<uint32_t>(uid)) *
                              sizeof(tarvik_lastlog));
}

// Whether a record's line (32 bytes, not always terminated) names the
// terminal on standard input.
bool is_my_tty(const char (&line)[32]) {
    const int length = static_cast<int>(strnlen(line, sizeof line));
    char full[200];
    if (line[0] != '/')
        std::snprintf(full, sizeof full, "/dev/%.*s", length, line);
    else
        std::snprintf(full, sizeof full, "%.*s", length, line);

    if (g_tty_name[0] == '\0') {
        const char *name = ttyname(STDIN_FILENO);
        if (name != nullptr) std::snprintf(g_tty_name, sizeof g_tty_name, "%.200s", name);
    }
    if (g_tty_name[0] == '\0') {
        std::puts("Unable to determine your tty name.");
        std::exit(1);
    }
    return std::strncmp(full, g_tty_name, sizeof g_tty_name) == 0;
}

bool is_mine(const tarvik_utmp &record) {
    return record.ut_pid == getpid() && record.ut_id[0] != '\0' &&
           (record.ut_type == LOGIN_PROCESS || record.ut_type == USER_PROCESS) &&
           is_my_tty(record.ut_line);
}

// The host to record: the caller's, else the one the current record had.
char *session_host(const char *host, const tarvik_utmp *ut) {
    if (host != nullptr && host[0] != '\0') return xstrdup(host);
    if (ut == nullptr || ut->ut_host[0] == '\0') return nullptr;
    const size_t length = strnlen(ut->ut_host, sizeof ut->ut_host);
    char *copy = static_cast<char *>(xmalloc(length + 1));
    std::memcpy(copy, ut->ut_host, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

extern "C" void dolastlog(tarvik_lastlog *previous, const struct passwd *pw, const char *line,
                          const char *host) {
    const int fd = open(kLastlog, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    const unsigned long uid = pw->pw_uid;
    const off_t offset = record_offset(pw->pw_uid);

    tarvik_lastlog record;
    const ssize_t got = pread(fd, &record, sizeof record, offset);
    if (got < 0) {
        tarvik_syslog(LOG_WARNING,
                      "Can't read last lastlog entry for UID %lu in %s. Entry not updated.", uid,
                      kLastlog);
        close(fd);
        return;
    }
    // A user beyond the end of the file has no record yet.
    if (got != static_cast<ssize_t>(sizeof record)) std::memset(&record, 0, sizeof record);
    if (previous != nullptr) *previous = record;

    record.ll_time = static_cast<int64_t>(time(nullptr));
    std::strncpy(record.ll_line, line, sizeof record.ll_line - 1);
    std::strncpy(record.ll_host, host, sizeof record.ll_host - 1);

    bool written = false;
    {
        const tarvik::session::FileSizeSignalIgnored past_the_limit;
        written = pwrite(fd, &record, sizeof record, offset) == static_cast<ssize_t>(sizeof record);
    }
    if (!written || close(fd) != 0) {
        if (!written) close(fd);
        tarvik_syslog(LOG_WARNING, "Can't write lastlog entry for UID %lu in %s.", uid, kLastlog);
    }
}

extern "C" tarvik_utmp *get_current_utmp(void) {
    tarvik_utmp *found = nullptr;
    tarvik_setutent();
    while (const tarvik_utmp *record = tarvik_getutent()) {
        if (is_mine(*record)) {
            found = static_cast<tarvik_utmp *>(xmalloc(sizeof *found));
            std::memcpy(found, record, sizeof *found);
            break;
        }
    }
    tarvik_endutent();
    return found;
}

extern "C" tarvik_utmp *prepare_utmp(const char *name, const char *line, const char *host,
                                     const tarvik_utmp *ut) {
    TARVIK_CHECK(NULL != name);
    TARVIK_CHECK(NULL != line);
    char *session_from = session_host(host, ut);
    if (std::strncmp(line, "/dev/", 5) == 0) line += 5;

    auto *record = static_cast<tarvik_utmp *>(xmalloc(sizeof(tarvik_utmp)));
    std::memset(record, 0, sizeof *record);
    record->ut_type = USER_PROCESS;
    record->ut_pid = getpid();
    std::strncpy(record->ut_line, line, sizeof record->ut_line - 1);
    if (ut != nullptr) {
        std::memcpy(record->ut_id, ut->ut_id, sizeof record->ut_id);
    } else {
        // The line's number part: "tty3" gives "3", "pts/7" gives "/7"; a
        // line shorter than that gives no identifier.
        const size_t start = std::min<size_t>(3, std::strlen(line));
        std::strncpy(record->ut_id, line + start, sizeof record->ut_id - 1);
    }
    // A name of the field's full length is kept without a terminator.
    const size_t name_length = strnlen(name, sizeof record->ut_user);
    std::memcpy(record->ut_user, name, name_length);
    if (session_from != nullptr) {
        std::strncpy(record->ut_host, session_from, sizeof record->ut_host - 1);
        std::free(session_from);
    }
    record->ut_session = getsid(0);
    timeval now;
    if (gettimeofday(&now, nullptr) == 0) {
        record->ut_tv.tv_sec = now.tv_sec;
        record->ut_tv.tv_usec = now.tv_usec;
    }
    return record;
}

extern "C" int setutmp(tarvik_utmp *ut) {
    TARVIK_CHECK(NULL != ut);
    tarvik_setutent();
    const int result = tarvik_pututline(ut) == nullptr ? 1 : 0;
    tarvik_endutent();

    // The history file is a courtesy: its errors do not fail the login.
    const int fd = open(kWtmp, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        const tarvik::session::FileSizeSignalIgnored past_the_limit;
        [[maybe_unused]] const ssize_t written = write(fd, ut, sizeof *ut);
        close(fd);
    }
    return result;
}
