// The alternate root: give up set-ID privileges, then make the named
// directory the root of every later path.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "identity/directory_option.hpp"
#include "tarvik/common.h"
#include "tarvik/identity.h"

namespace tarvik::identity {

namespace {

// The text after "--root=" (or "--prefix="), or null for another form.
const char *attached_directory(std::string_view argument, std::string_view long_opt) {
    if (argument.size() <= long_opt.size() || !argument.starts_with(long_opt) ||
        argument[long_opt.size()] != '=')
        return nullptr;
    return argument.data() + long_opt.size() + 1;
}

bool names_option(std::string_view argument, std::string_view long_opt, const char *short_opt) {
    return argument == long_opt || (short_opt != nullptr && argument == short_opt);
}
}  // namespace

const char *find_directory_option(const char *long_opt, const char *short_opt, int argc,
                                  char **argv) {
    const char *directory = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char *attached = attached_directory(argv[i], long_opt);
        if (attached == nullptr && !names_option(argv[i], long_opt, short_opt)) continue;
        if (directory != nullptr) {
            std::fprintf(tarvik_logfd, tarvik_gettext("%s: multiple %s options\n"), Prog, long_opt);
            std::exit(kUsageStatus);
        }
        if (attached != nullptr) {
            directory = attached;
        } else if (i + 1 < argc) {
            directory = argv[++i];
        } else {
            std::fprintf(tarvik_logfd, tarvik_gettext("%s: option '%s' requires an argument\n"),
                         Prog, argv[i]);
            std::exit(kUsageStatus);
        }
    }
    return directory;
}

void drop_to_real_ids() {
    if (setregid(getgid(), getgid()) != 0 || setreuid(getuid(), getuid()) != 0) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: failed to drop privileges (%s)\n"), Prog,
                     std::strerror(errno));
        std::exit(1);
    }
}

}  // namespace tarvik::identity

namespace {

[[noreturn]] void chroot_failed(const char *format, const char *dir) {
    std::fprintf(tarvik_logfd, tarvik_gettext(format), Prog, dir, std::strerror(errno));
    std::exit(tarvik::identity::kUsageStatus);
}

// The root is changed only after the privileges are gone, so a set-ID
// program cannot be led to run as root in a tree its user built.
void change_root(const char *dir) {
    tarvik::identity::drop_to_real_ids();
    if (dir[0] != '/') {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: invalid chroot path '%s'\n"), Prog, dir);
        std::exit(tarvik::identity::kUsageStatus);
    }
    if (access(dir, F_OK) != 0) chroot_failed("%s: cannot access chroot directory %s: %s\n", dir);
    if (chdir(dir) != 0) chroot_failed("%s: cannot chdir to chroot directory %s: %s\n", dir);
    if (chroot(dir) != 0) chroot_failed("%s: unable to chroot to directory %s: %s\n", dir);
}

}  // namespace

extern "C" void process_root_flag(const char *short_opt, int argc, char **argv) {
    const char *dir = tarvik::identity::find_directory_option("--root", short_opt, argc, argv);
    if (dir != nullptr) change_root(dir);
}
