// Confirmation of a user's identity for programs that go on only for the
// right password.

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tarvik/common.h"
#include "tarvik/session.h"
#include "tarvik/shadow.h"

namespace {
constexpr int kReasonPasswordCheck = 2;
// Slows down guessing.
constexpr unsigned kFailureDelaySeconds = 1;
}  // namespace

extern "C" void passwd_check(const char *user, const char *passwd, const char * /*program*/) {
    // The passwd field serves only accounts that have no shadow record.
    if (const spwd *shadow = getspnam(user)) passwd = shadow->sp_pwdp;
    if (pw_auth(passwd, user, kReasonPasswordCheck, nullptr) == 0) return;

    tarvik_syslog(LOG_WARNING, "incorrect password for `%s'", user);
    sleep(kFailureDelaySeconds);
    std::fprintf(tarvik_logfd, tarvik_gettext("Incorrect password for %s.\n"), user);
    std::exit(1);
}
