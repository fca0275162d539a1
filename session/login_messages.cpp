// What a user is told around a login (the message of the day, mail), and
// which terminals count as consoles.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "session/line_match.hpp"
#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/session.h"
#include "tarvik/util.h"
#include "util/check.hpp"

namespace {

void copy_to_stdout(const char *path) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) return;
    int c;
    while ((c = std::getc(file)) != EOF) std::putchar(c);
    std::fclose(file);
}

// Calls visit with each name of a ':'-separated list until it returns
// true; an empty piece names nothing.
template <class Visit>
void for_each_piece(const std::string &list, Visit &&visit) {
    size_t start = 0;
    for (;;) {
        const size_t colon = list.find(':', start);
        const std::string piece = list.substr(start, colon - start);
        if (!piece.empty() && visit(piece)) return;
        if (colon == std::string::npos) return;
        start = colon + 1;
    }
}

bool later(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A mail directory has new mail when its new/ folder changed since it was
// last read.
bool maildir_has_new_mail(const char *maildir) {
    const size_t size = std::strlen(maildir) + 5;
    char *path = static_cast<char *>(xmalloc(size));
    const int length = std::snprintf(path, size, "%s/new", maildir);
    TARVIK_CHECK(length == static_cast<int>(size) - 1);
    struct stat st;
    const bool fresh = stat(path, &st) == 0 && st.st_size != 0 && later(st.st_mtim, st.st_atim);
    std::free(path);
    return fresh;
}

void say(const char *message) {
    std::puts(tarvik_gettext(message));
}

}  // namespace

extern "C" void motd(void) {
    const char *files = getdef_str("MOTD_FILE");
    if (files == nullptr) return;
    for_each_piece(files, [](const std::string &path) {
        copy_to_stdout(path.c_str());
        return false;
    });
    std::fflush(stdout);
}

extern "C" void mailcheck(void) {
    if (!getdef_bool("MAIL_CHECK_ENAB")) return;
    const char *maildir = std::getenv("MAILDIR");
    if (maildir != nullptr && maildir_has_new_mail(maildir)) {
        say("You have new mail.");
        return;
    }
    const char *mail = std::getenv("MAIL");
    if (mail == nullptr) return;
    struct stat st;
    if (stat(mail, &st) != 0 || st.st_size == 0)
        say("No mail.");
    else if (later(st.st_atim, st.st_mtim))
        say("You have mail.");
    else
        say("You have new mail.");
}

extern "C" bool console(const char *tty) {
    if (std::strncmp(tty, "/dev/", 5) == 0) tty += 5;
    const char *setting = getdef_str("CONSOLE");
    if (setting == nullptr) return true;
    if (setting[0] == '/') {
        // A list that cannot be read restricts nothing.
        return tarvik::session::file_has_line(
                   setting, [tty](const char *line) { return std::strcmp(line, tty) == 0; })
            .value_or(true);
    }
    const std::string list(setting, strnlen(setting, 1023));
    bool found = false;
    for_each_piece(list, [&](const std::string &name) { return found = name == tty; });
    return found;
}
