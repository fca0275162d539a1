// Recording user switches for the administrator: the system log and the
// switch log file.

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/session.h"

namespace {

// The switch log belongs to group 0 and is readable by nobody else: it
// tells who can become whom.
FILE *open_switch_log(const char *path) {
    const gid_t old_gid = getgid();
    const mode_t old_mask = umask(077);
    bool switched = false;
    if (old_gid != 0) {
        switched = setgid(0) == 0;
        if (!switched) tarvik_syslog(LOG_INFO, "su session not logged to %s", path);
    }
    FILE *log = std::fopen(path, "a+");
    umask(old_mask);
    // Going on with group 0 would hand the caller a privilege it never had.
    if (switched && setgid(old_gid) != 0) {
        std::perror("setgid");
        tarvik_syslog(LOG_ERR, "can't switch back to group `%d' in sulog",
                      static_cast<int>(old_gid));
        std::exit(1);
    }
    return log;
}

}  // namespace

extern "C" void sulog(const char *tty, bool success, const char *old_name, const char *name) {
    if (success)
        tarvik_syslog(LOG_INFO, "Successful su for %s by %s", name, old_name);
    else
        tarvik_syslog(LOG_NOTICE, "FAILED su for %s by %s", name, old_name);

    const char *path = getdef_str("SULOG_FILE");
    if (path == nullptr) return;
    FILE *log = open_switch_log(path);
    if (log == nullptr) return;

    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    std::fprintf(log, "SU %.02d/%.02d %.02d:%.02d %c %s %s-%s\n", local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, success ? '+' : '-', tty, old_name, name);
    std::fflush(log);
    fsync(fileno(log));
    std::fclose(log);
}
