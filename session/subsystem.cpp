// Confinement of a session to a subsystem root: the account's home
// directory becomes the root directory of the process.
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tarvik/common.h"
#include "tarvik/session.h"

extern "C" void subsystem(const struct passwd *pw) {
    // A relative root would depend on the directory the program was
    // started from.
    if (pw->pw_dir[0] != '/') {
        std::printf(tarvik_gettext("Invalid root directory '%s'\n"), pw->pw_dir);
        tarvik_syslog(LOG_WARNING, "invalid root `%s' for user `%s'\n", pw->pw_dir, pw->pw_name);
        closelog();
        std::exit(1);
    }
    // Entering the directory first leaves no way out above the new root.
    if (chdir(pw->pw_dir) != 0 || chroot(pw->pw_dir) != 0) {
        std::printf(tarvik_gettext("Can't change root directory to '%s'\n"), pw->pw_dir);
        tarvik_syslog(LOG_WARNING, "no subsystem root `%s' for user `%s'\n", pw->pw_dir,
                      pw->pw_name);
        closelog();
        std::exit(1);
    }
}
