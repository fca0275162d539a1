// The last step of a login: the user's shell replaces the program.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tarvik/common.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tarvik/util.h"

extern "C" int shell(const char *file, const char *arg, char *const envp[]) {
    if (file == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    char login_name[1024];
    if (arg == nullptr) {
        // A leading "-" tells the shell that it is a login shell.
        std::snprintf(login_name, sizeof login_name, "-%s", Basename(file));
        arg = login_name;
    }
    // What the program printed must reach the user before it is replaced.
    std::fflush(nullptr);

    char *const argv[] = {const_cast<char *>(arg), nullptr};
    execve(file, argv, envp);
    int error = errno;
    // An executable text without "#!" line is a script for the shell.
    if (access(file, R_OK | X_OK) == 0) {
        char *const script_argv[] = {const_cast<char *>("sh"), const_cast<char *>("-"),
                                     const_cast<char *>(file), nullptr};
        execve(TARVIK_PATH_BIN_SH, script_argv, envp);
        error = errno;
    }

    char message[1024];
    std::snprintf(message, sizeof message, tarvik_gettext("Cannot execute %s"), file);
    errno = error;
    std::perror(message);
    // The report may have touched errno; callers may read it instead.
    errno = error;
    return error;
}
