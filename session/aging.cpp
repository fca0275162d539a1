// Acting on an expired password at login, and the advance warning.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "session/days.hpp"
#include "tarvik/common.h"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"

namespace {

// The program the user sees as argv[0]; only the file executed carries the
// build's root.
constexpr const char *kPasswdProgram = "/usr/bin/passwd";

[[noreturn]] void run_passwd_as(const struct passwd *pw) {
    if (setup_uid_gid(pw, false) != 0) _exit(126);
    char *const argv[] = {const_cast<char *>(kPasswdProgram), pw->pw_name, nullptr};
    execv(TARVIK_PATH_USR_BIN_PASSWD, argv);
    const int error = errno;
    perror(tarvik_gettext("Can't execute /usr/bin/passwd"));
    _exit(error == ENOENT ? 127 : 126);
}

// True when the child ran and exited with status 0.
bool passwd_succeeded(pid_t child) {
    int status = 0;
    pid_t reaped;
    // Other children of the caller may end first; a signal handler of the
    // caller must not end the wait while passwd still runs.
    do {
        reaped = wait(&status);
    } while ((reaped != -1 && reaped != child) || (reaped == -1 && errno == EINTR));
    return reaped == child && status == 0;
}

}  // namespace

extern "C" int expire(const struct passwd *pw, const struct spwd *sp) {
    if (sp == nullptr) return 0;
    const int status = isexpired(pw, sp);
    if (status == 0) return 0;
    if (status == 1)
        fputs(tarvik_gettext("Your password has expired."), stdout);
    else if (status == 2)
        fputs(tarvik_gettext("Your password is inactive."), stdout);
    else
        fputs(tarvik_gettext("Your login has expired."), stdout);
    // Past expiry, or inside the minimum age, only the administrator helps.
    if (status > 1 || sp->sp_max < sp->sp_min) {
        puts(tarvik_gettext("  Contact the system administrator."));
        exit(1);
    }
    puts(tarvik_gettext("  Choose a new password."));
    fflush(stdout);
    // No open account file may reach the password program.
    endspent();
    endsgent();

    const pid_t child = fork();
    if (child == 0) run_passwd_as(pw);
    if (child == -1) {
        perror("fork");
        exit(1);
    }
    if (!passwd_succeeded(child)) exit(1);
    return 1;
}

extern "C" void agecheck(const struct spwd *sp) {
    using tarvik::session::saturating_add;
    if (sp == nullptr || sp->sp_lstchg == -1 || sp->sp_max == -1 || sp->sp_warn == -1) return;
    if (sp->sp_lstchg == 0) {
        puts(tarvik_gettext("You must change your password."));
        return;
    }
    const long remaining =
        saturating_add(saturating_add(sp->sp_lstchg, sp->sp_max), -tarvik::session::today());
    if (remaining > sp->sp_warn || remaining < 0) return;
    if (remaining > 1)
        printf(tarvik_gettext("Your password will expire in %ld days.\n"), remaining);
    else if (remaining == 1)
        puts(tarvik_gettext("Your password will expire tomorrow."));
    else
        puts(tarvik_gettext("Your password will expire today."));
}
