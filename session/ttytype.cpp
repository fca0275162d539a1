// The terminal type of a login line, from the site's terminal-type file,
// for sessions that did not bring one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tarvik/getdef.h"
#include "tarvik/session.h"

namespace {

constexpr size_t kLineSize = 1024;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Reads the next line into buffer, newline cut. A line too long for the
// buffer is consumed whole and comes back empty: its pieces are no lines.
// So does a line holding a NUL byte, which would otherwise hide its newline
// and have the next line consumed as its rest.
bool next_line(FILE *file, char (&buffer)[kLineSize]) {
    // Zero-filled, the buffer shows the newline read even behind a NUL byte.
    std::memset(buffer, 0, sizeof buffer);
    if (std::fgets(buffer, sizeof buffer, file) == nullptr) return false;
    if (char *newline = static_cast<char *>(std::memchr(buffer, '\n', sizeof buffer))) {
        if (std::strlen(buffer) < static_cast<size_t>(newline - buffer)) buffer[0] = '\0';
        *newline = '\0';
        return true;
    }
    if (std::feof(file)) return true;
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') {
    }
    buffer[0] = '\0';
    return true;
}

}  // namespace

extern "C" void ttytype(const char *line) {
    if (getenv("TERM") != nullptr) return;
    const char *path = getdef_str("TTYTYPE_FILE");
    if (path == nullptr || access(path, F_OK) != 0) return;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "r"));
    if (!file) {
        std::perror(path);
        return;
    }

    char buffer[kLineSize];
    char type[kLineSize] = "";
    char port[kLineSize];
    bool found = false;
    while (!found && next_line(file.get(), buffer)) {
        if (buffer[0] == '#') continue;
        found =
            std::sscanf(buffer, "%1023s %1023s", type, port) == 2 && std::strcmp(port, line) == 0;
    }
    // A match on a last line without newline has met the end of the file
    // and is not used, like a line cut short by a failed read.
    if (found && !std::feof(file.get()) && !std::ferror(file.get())) addenv("TERM", type);
}
