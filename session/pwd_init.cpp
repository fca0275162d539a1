// Making a password-changing process safe before it touches the account
// files.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <initializer_list>

#include "tarvik/session.h"

namespace {

// Limits inherited from the caller could stop the program half-way through
// a write; the core limit keeps password hashes out of core files.
void set_limit(int resource, rlim_t value) {
    const struct rlimit limit = {value, value};
    // A limit the kernel refuses to lift is left as it was.
    (void)setrlimit(resource, &limit);
}

}  // namespace

extern "C" void pwd_init(void) {
    set_limit(RLIMIT_CORE, 0);
    for (int resource : {RLIMIT_AS, RLIMIT_CPU, RLIMIT_DATA, RLIMIT_FSIZE, RLIMIT_NOFILE,
                         RLIMIT_RSS, RLIMIT_STACK})
        set_limit(resource, RLIM_INFINITY);
    // The user at the terminal must not be able to stop the change half-way.
    for (int signal_number : {SIGALRM, SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGTSTP, SIGTTOU})
        signal(signal_number, SIG_IGN);
    umask(077);
}
