// The settings reader: a file of "NAME value" lines, read once per file name
// and kept for the rest of the process.

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/getdef.h"
#include "tarvik/paths.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

struct SettingsFile {
    std::string path;
    bool loaded = false;
    std::map<std::string, std::string, std::less<>> values;
};

// Every file ever named stays alive: getdef_str hands out pointers that
// callers keep for the life of the process, also after a switch of file.
std::vector<std::unique_ptr<SettingsFile>> &generations() {
    static std::vector<std::unique_ptr<SettingsFile>> files;
    return files;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Quotes let a value keep leading or trailing blanks ("Password: ").
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

void add_line(SettingsFile &file, std::string_view line) {
    // Values are handed out as C strings, which a NUL byte would cut short:
    // such a line is malformed and sets nothing.
    if (line.find('\0') != std::string_view::npos) return;
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    const auto name_end = line.find_first_of(kBlanks);
    // A name without a value sets nothing: callers then get their default.
    if (name_end == std::string_view::npos) return;
    const std::string_view name = line.substr(0, name_end);
    const std::string_view value = unquote(trim(line.substr(name_end)));
    file.values.insert_or_assign(std::string(name), std::string(value));
}

void load(SettingsFile &file) {
    file.loaded = true;
    std::ifstream in(file.path);
    std::string line;
    while (std::getline(in, line)) add_line(file, line);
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
