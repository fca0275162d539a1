/*
 * Runs a program in a child process and waits for it. A return of 0 means only that the child was
 * reaped and its raw wait status stored in *status; -1 means fork or waitpid failed.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarvik/common.h"
#include "tarvik/commonio.h"

extern "C" int run_command(const char *cmd, const char *argv[], const char *envp[], int *status) {
    if (envp == nullptr) envp = const_cast<const char **>(environ);
    // Pending output must not be duplicated into the child's buffers.
    fflush(stdout);
    fflush(tarvik_logfd);

    pid_t pid = fork();
    if (pid < 0) {
        fprintf(tarvik_logfd, "%s: cannot execute %s: %s\n", Prog, cmd, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execve(cmd, const_cast<char *const *>(argv), const_cast<char *const *>(envp));
        // A missing program ends the child silently with 127, which flush_sssd_cache accepts as
        // not installed; _exit leaves the inherited stdio buffers unflushed.
        if (errno == ENOENT) _exit(127);
        fprintf(tarvik_logfd, "%s: cannot execute %s: %s\n", Prog, cmd, strerror(errno));
        fflush(tarvik_logfd);
        _exit(126);
    }

    pid_t waited;
    do {
        waited = waitpid(pid, status, 0);
    } while ((waited == -1 && errno == EINTR) || (waited != -1 && waited != pid));
    if (waited == -1) {
        fprintf(tarvik_logfd, "%s: waitpid (status: %d): %s\n", Prog, *status, strerror(errno));
        return -1;
    }
    return 0;
}
