// The time zone of a new session.
#include <cstdio>
#include <cstring>
#include <memory>

#include "tarvik/getdef.h"
#include "tarvik/session.h"

namespace {

constexpr const char *kDefaultTz = "TZ=CST6CDT";

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Overwritten by each call, as callers are told.
char g_tz[1024];

bool read_first_line(const char *path) {
    if (path == nullptr) return false;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "r"));
    return file && std::fgets(g_tz, sizeof g_tz, file.get()) != nullptr;
}

}  // namespace

extern "C" char *tz(const char *path) {
    if (read_first_line(path)) {
        // The file's last line may end without a newline; it keeps its
        // last character then.
        g_tz[std::strcspn(g_tz, "\n")] = '\0';
        return g_tz;
    }
    const char *setting = getdef_str("ENV_TZ");
    // A setting that names a file is the path a caller passes here, not a
    // zone.
    if (setting == nullptr || setting[0] == '/') setting = kDefaultTz;
    std::snprintf(g_tz, sizeof g_tz, "%s", setting);
    return g_tz;
}
