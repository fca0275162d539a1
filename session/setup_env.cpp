// The standard variables of a new session, and the site's environment file.
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/session.h"
#include "tarvik/util.h"
#include "util/check.hpp"

namespace {

constexpr const char *kSuperuserPath =
    "PATH=/system/bin:/system/xbin:/data/data/com.velmar/files/usr/bin:/usr/bin";
constexpr const char *kUserPath = "PATH=/data/data/com.velmar/files/usr/bin:/usr/bin";
// Lines of the environment file are read into a buffer of this size; a
// longer line ends the file, as a line without newline does.
constexpr size_t kLineSize = 1024;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;
struct FreeDeleter {
    void operator()(char *text) const { std::free(text); }
};

void replace_text(char *&field, const char *text) {
    std::free(field);
    field = xstrdup(text);
}

[[noreturn]] void no_home(const passwd *pw) {
    std::fprintf(tarvik_logfd, tarvik_gettext("Unable to cd to '%s'\n"), pw->pw_dir);
    tarvik_syslog(LOG_WARNING, "unable to cd to `%s' for user `%s'\n", pw->pw_dir, pw->pw_name);
    closelog();
    std::exit(1);
}

void enter_home(passwd *pw) {
    if (chdir(pw->pw_dir) == 0) return;
    if (!getdef_bool("DEFAULT_HOME") || chdir("/") != 0) no_home(pw);
    std::puts(tarvik_gettext("No directory, logging in with HOME=/"));
    replace_text(pw->pw_dir, "/");
}

void add_path_variable(const char *name, const char *dir, const char *file) {
    const size_t length = std::strlen(dir) + std::strlen(file) + 1;
    std::unique_ptr<char, FreeDeleter> value(static_cast<char *>(xmalloc(length + 1)));
    const int written = std::snprintf(value.get(), length + 1, "%s/%s", dir, file);
    TARVIK_CHECK(written >= 0 && static_cast<size_t>(written) == length);
    addenv(name, value.get());
}

void add_search_path(const passwd *pw) {
    const char *setting = getdef_str(pw->pw_uid == 0 ? "ENV_SUPATH" : "ENV_PATH");
    if (setting == nullptr)
        addenv(pw->pw_uid == 0 ? kSuperuserPath : kUserPath, nullptr);
    else if (std::strchr(setting, '=') != nullptr)
        addenv(setting, nullptr);
    else
        addenv("PATH", setting);
}

void add_mail(const passwd *pw) {
    if (!getdef_bool("MAIL_CHECK_ENAB")) return;
    if (const char *dir = getdef_str("MAIL_DIR"))
        add_path_variable("MAIL", dir, pw->pw_name);
    else if (const char *file = getdef_str("MAIL_FILE"))
        add_path_variable("MAIL", pw->pw_dir, file);
}

// One line of the environment file, newline cut: NAME=value adds the
// variable; comments, blank lines and anything else (a blank before the
// "=", a shell "export") are passed over.
void apply_env_line(char *line) {
    while (std::isspace(static_cast<unsigned char>(*line))) ++line;
    if (*line == '\0' || *line == '#') return;
    char *end = line;
    while (*end != '\0' && *end != '=' && !std::isspace(static_cast<unsigned char>(*end))) ++end;
    // An empty name would make an entry that names no variable.
    if (*end != '=' || end == line) return;
    *end = '\0';
    addenv(line, end + 1);
}

// Reads one line as fgets would, but says how many bytes it stored, so
// that a NUL byte inside the line is seen. 0 at end of file.
size_t read_line(FILE *file, char *buffer, size_t size) {
    size_t n = 0;
    int c;
    while (n + 1 < size && (c = std::getc(file)) != EOF) {
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n;
}

void read_env_file(const char *path) {
    File file(std::fopen(path, "r"));
    if (!file) return;
    char line[kLineSize];
    size_t length;
    while ((length = read_line(file.get(), line, sizeof line)) > 0) {
        if (line[length - 1] != '\n') break;
        line[length - 1] = '\0';
        // A NUL byte would cut the line short of its real end unseen.
        if (std::memchr(line, '\0', length - 1) == nullptr) apply_env_line(line);
    }
}

}  // namespace

extern "C" void setup_env(struct passwd *pw) {
    enter_home(pw);
    addenv("HOME", pw->pw_dir);
    if (pw->pw_shell == nullptr || pw->pw_shell[0] == '\0') replace_text(pw->pw_shell, "/bin/sh");
    addenv("SHELL", pw->pw_shell);
    addenv("USER", pw->pw_name);
    addenv("LOGNAME", pw->pw_name);
    add_search_path(pw);
    add_mail(pw);
    if (const char *env_file = getdef_str("ENVIRON_FILE")) read_env_file(env_file);
}
