// The settings reader: a file of "NAME value" lines, read once per file name
// and kept for the rest of the process.

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostdb/settings_text.hpp"
#include "tarvik/getdef.h"
#include "tarvik/paths.h"

namespace {

struct SettingsFile {
    std::string path;
    bool loaded = false;
    tarvik::hostdb::SettingValues values;
};

// Every file ever named stays alive: getdef_str hands out pointers that
// callers keep for the life of the process, also after a switch of file.
std::vector<std::unique_ptr<SettingsFile>> &generations() {
    static std::vector<std::unique_ptr<SettingsFile>> files;
    return files;
}

void load(SettingsFile &file) {
    file.loaded = true;
    std::ifstream in(file.path);
    tarvik::hostdb::read_settings(in, file.values);
}

SettingsFile &current() {
    auto &files = generations();
    if (files.empty()) {
        files.push_back(std::make_unique<SettingsFile>());
        files.back()->path = TARVIK_PATH_LOGIN_DEFS;
    }
    SettingsFile &file = *files.back();
    if (!file.loaded) load(file);
    return file;
}

const std::string *lookup(const char *name) {
    if (name == nullptr) return nullptr;
    try {
        const SettingsFile &file = current();
        const auto found = file.values.find(std::string_view(name));
        return found == file.values.end() ? nullptr : &found->second;
    } catch (const std::bad_alloc &) {
        // Settings that cannot be read are unset: callers fall back.
        return nullptr;
    }
}

// Whole-text conversion in C notation; nullopt when unset or malformed.
template <typename T, typename Convert>
std::optional<T> lookup_number(const char *name, Convert convert) {
    const std::string *value = lookup(name);
    if (value == nullptr || value->empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const auto number = convert(value->c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return number;
}

}  // namespace

extern "C" const char *getdef_str(const char *name) {
    const std::string *value = lookup(name);
    return value == nullptr ? nullptr : value->c_str();
}

extern "C" bool getdef_bool(const char *name) {
    const std::string *value = lookup(name);
    return value != nullptr && strcasecmp(value->c_str(), "yes") == 0;
}

extern "C" int getdef_num(const char *name, int fallback) {
    const auto number = lookup_number<long>(name, std::strtol);
    if (!number || *number < INT_MIN || *number > INT_MAX) return fallback;
    return static_cast<int>(*number);
}

extern "C" long getdef_long(const char *name, long fallback) {
    return lookup_number<long>(name, std::strtol).value_or(fallback);
}

extern "C" unsigned long getdef_ulong(const char *name, unsigned long fallback) {
    // strtoul would turn "-1" into the largest value; a negative setting is
    // malformed for an unsigned one.
    const std::string *value = lookup(name);
    if (value == nullptr || value->find('-') != std::string::npos) return fallback;
    return lookup_number<unsigned long>(name, std::strtoul).value_or(fallback);
}

extern "C" int setdef_config_file(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    try {
        auto file = std::make_unique<SettingsFile>();
        file->path = path;
        generations().push_back(std::move(file));
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}
