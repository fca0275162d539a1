// Whether the login messages are kept from a user.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "session/line_match.hpp"
#include "tarvik/getdef.h"
#include "tarvik/identity.h"
#include "tarvik/session.h"

extern "C" bool hushed(const char *username) {
    const char *setting = getdef_str("HUSHLOGIN_FILE");
    if (setting == nullptr) return false;
    // The home directory and shell are the ones the device gives the user,
    // whatever the passwd file says.
    const passwd *pw = android_polyfill_getpwnam(username);
    if (pw == nullptr) return false;

    if (setting[0] != '/') {
        char path[1024];
        std::snprintf(path, sizeof path, "%s/%s", pw->pw_dir, setting);
        return access(path, F_OK) == 0;
    }
    return tarvik::session::file_has_line(setting,
                                          [pw](const char *line) {
                                              return std::strcmp(line, pw->pw_shell) == 0 ||
                                                     std::strcmp(line, pw->pw_name) == 0;
                                          })
        .value_or(false);
}
