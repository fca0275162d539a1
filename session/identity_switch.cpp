// Handing the terminal to the user and becoming the user, for programs that
// start a session as the superuser.
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/accounts.h"
#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/session.h"

namespace {

// The terminal's group: TTYGROUP by name or number, else the user's own.
gid_t tty_group(const struct passwd *pw) {
    struct group *grp = getgr_nam_gid(getdef_str("TTYGROUP"));
    if (grp == nullptr) return pw->pw_gid;
    const gid_t gid = grp->gr_gid;
    gr_free(grp);
    return gid;
}

// The perror report of a failed identity change; the error number for the
// system log, which tells the administrator which account it was.
int report_failure(const char *call) {
    const int error = errno;
    perror(call);
    return error;
}

}  // namespace

extern "C" void chown_tty(const struct passwd *pw) {
    // Only a terminal is handed over: anything else on standard input (a
    // redirected file such as the shadow file) stays as it is.
    if (!isatty(STDIN_FILENO)) return;
    const gid_t gid = tty_group(pw);
    const mode_t mode = getdef_num("TTYPERM", 0600);
    if (fchown(STDIN_FILENO, pw->pw_uid, gid) == 0 && fchmod(STDIN_FILENO, mode) == 0) return;
    const int error = errno;
    fprintf(tarvik_logfd, tarvik_gettext("Unable to change owner or mode of tty stdin: %s"),
            strerror(error));
    tarvik_syslog(LOG_WARNING, "unable to change owner or mode of tty stdin for user `%s': %s\n",
                  pw->pw_name, strerror(error));
    // A terminal on a read-only file system cannot be handed over, but it
    // cannot be misused by others either: the login goes on.
    if (error == EROFS) return;
    closelog();
    exit(1);
}

extern "C" int setup_groups(const struct passwd *pw) {
    if (setgid(pw->pw_gid) == -1) {
        const int error = report_failure("setgid");
        tarvik_syslog(LOG_ERR, "bad group ID `%d' for user `%s': %s\n",
                      static_cast<int>(pw->pw_gid), pw->pw_name, strerror(error));
        closelog();
        return -1;
    }
    // The platform's group lookups, not the host's group file.
    if (tarvik_initgroups(pw->pw_name, pw->pw_gid) == -1) {
        const int error = report_failure("initgroups");
        tarvik_syslog(LOG_ERR, "initgroups failed for user `%s': %s\n", pw->pw_name,
                      strerror(error));
        closelog();
        return -1;
    }
    return 0;
}

extern "C" int change_uid(const struct passwd *pw) {
    if (setuid(pw->pw_uid) == -1) {
        const int error = report_failure("setuid");
        tarvik_syslog(LOG_ERR, "bad user ID `%d' for user `%s': %s\n", static_cast<int>(pw->pw_uid),
                      pw->pw_name, strerror(error));
        closelog();
        return -1;
    }
    return 0;
}

extern "C" int setup_uid_gid(const struct passwd *pw, bool console_login) {
    if (setup_groups(pw) == -1) return -1;
    if (console_login) {
        const char *extra = getdef_str("CONSOLE_GROUPS");
        // Extra groups are a convenience: the login goes on without them.
        if (extra != nullptr && add_groups(extra) != 0) perror("Warning: add_groups");
    }
    return change_uid(pw) == -1 ? -1 : 0;
}
