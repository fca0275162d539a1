// Counting failed logins per user in the failure-count file, and the
// failure log of attempts.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "platform/login_records.h"
#include "session/signal_action.hpp"
#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"

// The device's layout, which the file keeps whatever the host's types are.
// Records go to the file as they are in memory: the byte order is the
// device's only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);
static_assert(std::is_trivially_copyable_v<faillog_record>);
static_assert(sizeof(faillog_record) == 32);
static_assert(offsetof(faillog_record, fl_count) == 0);
static_assert(offsetof(faillog_record, fl_max) == 2);
static_assert(offsetof(faillog_record, fl_line) == 4);
static_assert(sizeof(faillog_record::fl_line) == 12);
static_assert(offsetof(faillog_record, fl_time) == 16);
static_assert(offsetof(faillog_record, fl_locktime) == 24);

namespace {

constexpr const char *kFaillog = TARVIK_PATH_FAILLOG;

// In 64 bits: a high UID times the record size overflows 32.
off_t record_offset(uid_t uid) {
    return static_cast<off_t>(static_cast<uint64_t>(static_cast<uint32_t>(uid)) *
                              sizeof(faillog_record));
}

// The file's absence switches the feature off: it is never created here.
bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool read_record(int fd, off_t offset, faillog_record *rec) {
    return pread(fd, rec, sizeof *rec, offset) == static_cast<ssize_t>(sizeof *rec);
}

bool write_record(int fd, off_t offset, const faillog_record &rec) {
    const tarvik::session::FileSizeSignalIgnored past_the_limit;
    return pwrite(fd, &rec, sizeof rec, offset) == static_cast<ssize_t>(sizeof rec);
}

// Closes fd after a write; false when the write or the close failed.
bool finish_write(int fd, bool written) {
    if (!written) {
        close(fd);
        return false;
    }
    return close(fd) == 0;
}

bool too_many_failures(const faillog_record &rec) {
    if (rec.fl_max == 0 || rec.fl_count < rec.fl_max) return false;
    if (rec.fl_locktime == 0) return true;
    // A lock that ends beyond the representable times has not ended yet.
    int64_t unlocked_at = 0;
    if (__builtin_add_overflow(rec.fl_time, rec.fl_locktime, &unlocked_at)) return true;
    return !(unlocked_at < static_cast<int64_t>(time(nullptr)));
}

}  // namespace

extern "C" void failure(uid_t uid, const char *tty, faillog_record *rec) {
    if (!exists(kFaillog)) return;
    const int fd = open(kFaillog, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        tarvik_syslog(LOG_WARNING, "Can't write faillog entry for UID %lu in %s.",
                      static_cast<unsigned long>(uid), kFaillog);
        return;
    }
    const off_t offset = record_offset(uid);
    if (!read_record(fd, offset, rec)) std::memset(rec, 0, sizeof *rec);

    // Checked in 16 bits: the count stops at its largest value instead of
    // wrapping to a negative one, and a negative count stays as it is.
    if (rec->fl_count >= 0 && rec->fl_count < INT16_MAX) ++rec->fl_count;
    std::strncpy(rec->fl_line, tty, sizeof rec->fl_line - 1);
    rec->fl_time = static_cast<int64_t>(time(nullptr));

    if (!finish_write(fd, write_record(fd, offset, *rec)))
        tarvik_syslog(LOG_WARNING, "Can't write faillog entry for UID %lu in %s.",
                      static_cast<unsigned long>(uid), kFaillog);
}

extern "C" int failcheck(uid_t uid, faillog_record *rec, bool failed) {
    if (!exists(kFaillog)) return 1;
    const int fd = open(kFaillog, (failed ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        tarvik_syslog(LOG_WARNING,
                      "Can't open the faillog file (%s) to check UID %lu. "
                      "User access authorized.",
                      kFaillog, static_cast<unsigned long>(uid));
        return 1;
    }
    const off_t offset = record_offset(uid);
    // A user without a record has never failed.
    if (!read_record(fd, offset, rec)) {
        close(fd);
        return 1;
    }
    if (too_many_failures(*rec)) {
        close(fd);
        return 0;
    }
    if (failed) {
        close(fd);
        return 1;
    }
    // The caller keeps the count as read, to report the failures.
    faillog_record reset = *rec;
    reset.fl_count = 0;
    if (!finish_write(fd, write_record(fd, offset, reset)))
        tarvik_syslog(LOG_WARNING, "Can't reset faillog entry for UID %lu in %s.",
                      static_cast<unsigned long>(uid), kFaillog);
    return 1;
}

extern "C" void failprint(const faillog_record *rec) {
    if (rec->fl_count == 0) return;
    // A corrupt time may be beyond what localtime can convert.
    char when[256] = "an unknown time";
    const time_t failed_at = static_cast<time_t>(rec->fl_time);
    struct tm local;
    if (localtime_r(&failed_at, &local) != nullptr) {
        char formatted[sizeof when];
        if (strftime(formatted, sizeof formatted, "%c", &local) != 0)
            std::memcpy(when, formatted, sizeof when);
    }
    // fl_line need not end within its 12 bytes.
    const int line_length = static_cast<int>(strnlen(rec->fl_line, sizeof rec->fl_line));
    char line[sizeof rec->fl_line + 1];
    std::snprintf(line, sizeof line, "%.*s", line_length, rec->fl_line);
    const int count = rec->fl_count;
    if (count == 1)
        std::printf(tarvik_gettext("%d failure since last login.\nLast was %s on %s.\n"), count,
                    when, line);
    else
        std::printf(tarvik_gettext("%d failures since last login.\nLast was %s on %s.\n"), count,
                    when, line);
}

extern "C" void failtmp(const char *username, const tarvik_utmp *attempt) {
    const char *path = getdef_str("FTMP_FILE");
    if (path == nullptr || !exists(path)) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    bool written = false;
    if (fd >= 0) {
        const tarvik::session::FileSizeSignalIgnored past_the_limit;
        written = finish_write(
            fd, write(fd, attempt, sizeof *attempt) == static_cast<ssize_t>(sizeof *attempt));
    }
    if (!written)
        tarvik_syslog(LOG_WARNING, "Can't append failure of user %s to %s.", username, path);
}
