// The suite's own account lookups, on the device and off it; see
// platform/accounts.h.
#include "platform/accounts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/android_ids.hpp"
#include "platform/login_name.hpp"
#include "tarvik/paths.h"

namespace {

using namespace tarvik::platform;

struct UserEntry {
    std::string name, passwd, gecos, dir, shell;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct GroupEntry {
    std::string name, passwd;
    gid_t gid = 0;
    std::vector<std::string> members;
};

// Android's own records carry no password or gecos; "*" and "" keep callers
// that read those fields safe.
UserEntry generated_user(uint64_t id, std::string name, bool application) {
    return {std::move(name),
            "*",
            "",
            application ? "/data" : "/",
            "/bin/sh",
            static_cast<uid_t>(id),
            static_cast<gid_t>(id)};
}

GroupEntry generated_group(uint64_t id, std::string name) {
    return {std::move(name), "*", static_cast<gid_t>(id), {}};
}

// --- the platform's account files -------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

// The account files in the order Android reads them; see account_files.
constexpr AccountFile kPasswdFiles[] = {
    {TARVIK_PATH_PASSWD, ""},
    {TARVIK_PATH_VENDOR_PASSWD, "vendor_"},
    {TARVIK_PATH_ODM_PASSWD, "odm_"},
    {TARVIK_PATH_PRODUCT_PASSWD, "product_"},
    {TARVIK_PATH_SYSTEM_EXT_PASSWD, "system_ext_"},
};
constexpr AccountFile kGroupFiles[] = {
    {TARVIK_PATH_GROUP, ""},
    {TARVIK_PATH_VENDOR_GROUP, "vendor_"},
    {TARVIK_PATH_ODM_GROUP, "odm_"},
    {TARVIK_PATH_PRODUCT_GROUP, "product_"},
    {TARVIK_PATH_SYSTEM_EXT_GROUP, "system_ext_"},
};
// What the device requires in the system's file, where we read every name.
constexpr std::string_view kSystemPrefix = "system_";

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<unsigned> digit_value(char c, unsigned base) {
    unsigned value;
    if (c >= '0' && c <= '9')
        value = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
        value = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
        value = static_cast<unsigned>(c - 'A') + 10;
    else
        return std::nullopt;
    if (value >= base) return std::nullopt;
    return value;
}

// An ID field as Android's C library reads it: strtoul(field, &end, 0) into
// a 32-bit ID, the number ending the field. So blanks and a sign may lead,
// "0x" makes it hexadecimal and a leading 0 octal, a negative number wraps
// around and a number past 32 bits keeps its low 32 bits; past 64 bits
// strtoul fails. An ID the device gives an account must be seen here, or
// the suite would hand it out again. The all-ones ID means "no ID" to every
// system call and is no account.
std::optional<uint32_t> device_id(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        digit_value(text[2], 16)) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with('0')) {
        base = 8;
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        auto digit = digit_value(c, base);
        if (!digit || value > (UINT64_MAX - *digit) / base) return std::nullopt;
        value = value * base + *digit;
    }
    if (negative) value = 0 - value;
    auto id = static_cast<uint32_t>(value);
    if (id == kNoId) return std::nullopt;
    return id;
}

// Android needs the first seven fields (four for a group) and ignores any
// beyond them.
std::optional<UserEntry> parse_user(std::string_view line) {
    auto f = split(line, ':');
    if (f.size() < 7 || f[0].empty()) return std::nullopt;
    auto uid = device_id(f[2]), gid = device_id(f[3]);
    if (!uid || !gid) return std::nullopt;
    return UserEntry{std::string(f[0]),
                     std::string(f[1]),
                     std::string(f[4]),
                     std::string(f[5]),
                     std::string(f[6]),
                     *uid,
                     *gid};
}

std::optional<GroupEntry> parse_group(std::string_view line) {
    auto f = split(line, ':');
    if (f.size() < 4 || f[0].empty()) return std::nullopt;
    auto gid = device_id(f[2]);
    if (!gid) return std::nullopt;
    GroupEntry group{std::string(f[0]), std::string(f[1]), *gid, {}};
    if (!f[3].empty())
        for (auto member : split(f[3], ',')) group.members.emplace_back(member);
    return group;
}

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Hands each account of the file that its partition may hold to visit, in
// file order, until visit returns true. A missing file holds no accounts;
// any other failure to read it is reported through error. Lines that are
// no whole account are skipped: Android may answer a name with the fields
// of the line before, and we never answer with another line. Returns
// whether the file ends in a newline (a missing or empty one does).
template <typename Entry, typename Parse, typename Visit>
bool scan_file(const AccountFile &account_file, Parse parse, Visit visit, int &error) {
    int saved_errno = errno;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(account_file.path, "re"));
    if (!file) {
        // An absent file is an ordinary "no such entry", not an error.
        if (errno == ENOENT)
            errno = saved_errno;
        else
            error = errno;
        return true;
    }
    char *raw = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool done = false, final_newline = true;
    while (!done && (length = getline(&raw, &capacity, file.get())) >= 0) {
        std::string_view line(raw, static_cast<size_t>(length));
        final_newline = line.ends_with('\n');
        if (final_newline) line.remove_suffix(1);
        auto entry = parse(line);
        if (entry && entry->name.starts_with(account_file.prefix)) done = visit(std::move(*entry));
    }
    if (!done && std::ferror(file.get())) error = EIO;
    std::free(raw);
    return final_newline;
}

// The first account of the files, in Android's order, that matches.
template <typename Entry, typename Parse, typename Match>
std::optional<Entry> find_in_files(std::span<const AccountFile> files, Parse parse, Match match,
                                   int &error) {
    std::optional<Entry> found;
    for (const AccountFile &file : files) {
        scan_file<Entry>(
            file, parse,
            [&](Entry &&entry) {
                if (match(entry)) found = std::move(entry);
                return found.has_value();
            },
            error);
        if (found) break;
    }
    return found;
}

// What differs between the user and group families.
template <typename Entry>
struct Family;

template <>
struct Family<UserEntry> {
    static constexpr bool kGroups = false;
    static constexpr std::span<const AccountFile> kFiles = kPasswdFiles;
    static std::optional<UserEntry> parse(std::string_view line) { return parse_user(line); }
    static uint64_t id(const UserEntry &user) { return user.uid; }
    // Android's service accounts live in "/", its applications in "/data".
    static UserEntry make(uint64_t id, std::string name, bool fixed) {
        return generated_user(id, std::move(name), !fixed && id % kPerUser >= kAppFirst);
    }
};

template <>
struct Family<GroupEntry> {
    static constexpr bool kGroups = true;
    static constexpr std::span<const AccountFile> kFiles = kGroupFiles;
    static std::optional<GroupEntry> parse(std::string_view line) { return parse_group(line); }
    static uint64_t id(const GroupEntry &group) { return group.gid; }
    static GroupEntry make(uint64_t id, std::string name, bool) {
        return generated_group(id, std::move(name));
    }
};

// Android's order, by name and by ID alike: the fixed table, then the
// account files, then the OEM and per-user rules, whose records carry the
// name the rules print (u00_a5 is found as u0_a5). An OEM name stands for
// its ID, which the file may give another name; an application's name does
// not. A file that cannot be read leaves the next files and the rules to
// answer, as on the device; error tells the caller why when they do not.
// An unknown name is never answered by a line of another name (the device
// answers it with a line holding ID 0: it looks the failed OEM name's ID,
// 0, up in the files).
template <typename Entry>
std::optional<Entry> by_id(uint64_t id, int &error) {
    using F = Family<Entry>;
    if (const FixedId *fixed = fixed_by_id(id)) return F::make(id, std::string(fixed->name), true);
    auto listed = find_in_files<Entry>(
        F::kFiles, F::parse, [&](const Entry &e) { return F::id(e) == id; }, error);
    if (listed) return listed;
    if (auto name = rule_name(id, F::kGroups)) return F::make(id, std::move(*name), false);
    return std::nullopt;
}

template <typename Entry>
std::optional<Entry> by_name(const char *name, int &error) {
    using F = Family<Entry>;
    if (const FixedId *fixed = fixed_by_name(name))
        return F::make(fixed->id, std::string(fixed->name), true);
    auto listed = find_in_files<Entry>(
        F::kFiles, F::parse, [&](const Entry &e) { return e.name == name; }, error);
    if (listed) return listed;
    auto id = rule_id(name, F::kGroups);
    if (!id) return std::nullopt;
    if (is_oem_id(*id)) return by_id<Entry>(*id, error);
    return F::make(*id, *rule_name(*id, F::kGroups), false);
}

std::optional<UserEntry> user_by_id(uid_t uid, int &error) {
    return by_id<UserEntry>(uid, error);
}
std::optional<UserEntry> user_by_name(const char *name, int &error) {
    return by_name<UserEntry>(name, error);
}
std::optional<GroupEntry> group_by_id(gid_t gid, int &error) {
    return by_id<GroupEntry>(gid, error);
}
std::optional<GroupEntry> group_by_name(const char *name, int &error) {
    return by_name<GroupEntry>(name, error);
}

// Set by tests only; see platform/login_name.hpp.
const char *login_name_override = nullptr;

// The group itself first, then the groups whose member lists name the user,
// in every group file that the lookups read (Android's fixed groups list no
// members).
std::vector<gid_t> member_groups(const char *user, gid_t group, int &error) {
    std::vector<gid_t> groups{group};
    auto collect = [&](GroupEntry &&g) {
        bool member = std::find(g.members.begin(), g.members.end(), user) != g.members.end();
        if (member && std::find(groups.begin(), groups.end(), g.gid) == groups.end())
            groups.push_back(g.gid);
        return false;  // every line of the files counts
    };
    for (const AccountFile &file : kGroupFiles)
        scan_file<GroupEntry>(file, parse_group, collect, error);
    return groups;
}

// --- handing records to the caller ------------------------------------

// Lays out texts and pointer arrays in a caller's buffer.
class Packer {
  public:
    Packer(char *buffer, size_t size) : next_(buffer), end_(buffer + size) {}
    bool fits(size_t bytes) const { return static_cast<size_t>(end_ - next_) >= bytes; }

    char *text(const std::string &value) {
        if (!fits(value.size() + 1)) return overflow<char>();
        char *copy = next_;
        std::memcpy(copy, value.c_str(), value.size() + 1);
        next_ += value.size() + 1;
        return copy;
    }

    char **pointers(size_t count) {
        size_t misalignment = reinterpret_cast<uintptr_t>(next_) % alignof(char *);
        size_t skip = misalignment == 0 ? 0 : alignof(char *) - misalignment;
        if (!fits(skip + count * sizeof(char *))) return overflow<char *>();
        next_ += skip;
        char **array = reinterpret_cast<char **>(next_);
        next_ += count * sizeof(char *);
        return array;
    }

    bool failed() const { return failed_; }

  private:
    template <typename T>
    T *overflow() {
        failed_ = true;
        return nullptr;
    }
    char *next_;
    char *end_;
    bool failed_ = false;
};

bool pack(const UserEntry &user, passwd &pw, Packer &packer) {
    pw.pw_name = packer.text(user.name);
    pw.pw_passwd = packer.text(user.passwd);
    pw.pw_gecos = packer.text(user.gecos);
    pw.pw_dir = packer.text(user.dir);
    pw.pw_shell = packer.text(user.shell);
    pw.pw_uid = user.uid;
    pw.pw_gid = user.gid;
    return !packer.failed();
}

bool pack(const GroupEntry &group, struct group &gr, Packer &packer) {
    gr.gr_mem = packer.pointers(group.members.size() + 1);
    gr.gr_name = packer.text(group.name);
    gr.gr_passwd = packer.text(group.passwd);
    gr.gr_gid = group.gid;
    if (packer.failed()) return false;
    for (size_t i = 0; i < group.members.size(); ++i) {
        gr.gr_mem[i] = packer.text(group.members[i]);
        if (gr.gr_mem[i] == nullptr) return false;
    }
    gr.gr_mem[group.members.size()] = nullptr;
    return true;
}

// The reentrant contract: 0 with a null result for "no such entry", an
// error number (also left in errno) otherwise.
template <typename Entry, typename Record>
int reentrant(const std::optional<Entry> &found, int error, Record *record, char *buffer,
              size_t size, Record **result) {
    *result = nullptr;
    if (!found) {
        if (error != 0) errno = error;
        return error;
    }
    Packer packer(buffer, size);
    if (!pack(*found, *record, packer)) {
        errno = ERANGE;
        return ERANGE;
    }
    *result = record;
    return 0;
}

// The non-reentrant forms keep one record per family, as the C library does.
template <typename Entry, typename Record>
Record *into_static(std::optional<Entry> found, int error) {
    static std::vector<char> storage;
    static Record record;
    if (!found) {
        if (error != 0) errno = error;
        return nullptr;
    }
    if (storage.empty()) storage.resize(256);
    Record *result = nullptr;
    while (reentrant(found, 0, &record, storage.data(), storage.size(), &result) == ERANGE)
        storage.resize(storage.size() * 2);
    return result;
}

}  // namespace

extern "C" {

struct passwd *tarvik_getpwnam(const char *name) {
    int error = 0;
    return into_static<UserEntry, passwd>(user_by_name(name, error), error);
}

struct passwd *tarvik_getpwuid(uid_t uid) {
    int error = 0;
    return into_static<UserEntry, passwd>(user_by_id(uid, error), error);
}

int tarvik_getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                      struct passwd **result) {
    int error = 0;
    auto found = user_by_name(name, error);
    return reentrant(found, error, pw, buffer, size, result);
}

int tarvik_getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                      struct passwd **result) {
    int error = 0;
    auto found = user_by_id(uid, error);
    return reentrant(found, error, pw, buffer, size, result);
}

struct group *tarvik_getgrnam(const char *name) {
    int error = 0;
    return into_static<GroupEntry, group>(group_by_name(name, error), error);
}

struct group *tarvik_getgrgid(gid_t gid) {
    int error = 0;
    return into_static<GroupEntry, group>(group_by_id(gid, error), error);
}

int tarvik_getgrnam_r(const char *name, struct group *gr, char *buffer, size_t size,
                      struct group **result) {
    int error = 0;
    auto found = group_by_name(name, error);
    return reentrant(found, error, gr, buffer, size, result);
}

int tarvik_getgrgid_r(gid_t gid, struct group *gr, char *buffer, size_t size,
                      struct group **result) {
    int error = 0;
    auto found = group_by_id(gid, error);
    return reentrant(found, error, gr, buffer, size, result);
}

char *tarvik_getlogin(void) {
    if (login_name_override != nullptr) return const_cast<char *>(login_name_override);
    passwd *pw = tarvik_getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : nullptr;
}

int tarvik_initgroups(const char *user, gid_t group) {
    int error = 0;
    std::vector<gid_t> groups;
    try {
        groups = member_groups(user, group, error);
    } catch (const std::bad_alloc &) {
        error = ENOMEM;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return setgroups(groups.size(), groups.data());
}

}  // extern "C"

std::span<const tarvik::platform::AccountFile> tarvik::platform::account_files(bool groups) {
    if (groups) return kGroupFiles;
    return kPasswdFiles;
}

std::vector<tarvik::platform::ListedAccount> tarvik::platform::listed_accounts(bool groups,
                                                                               int &error) {
    std::vector<ListedAccount> accounts;
    const auto files = account_files(groups);
    for (const AccountFile &file : files) {
        const bool system_file = &file == &files.front();
        const size_t first = accounts.size();
        auto keep = [&](auto &&entry) {
            using Entry = std::decay_t<decltype(entry)>;
            bool unprefixed = system_file && !entry.name.starts_with(kSystemPrefix);
            accounts.push_back({std::move(entry.name),
                                static_cast<uint32_t>(Family<Entry>::id(entry)), file.path,
                                unprefixed ? Unseen::no_prefix : Unseen::no});
            return false;  // every line of the files counts
        };
        bool final_newline = groups ? scan_file<GroupEntry>(file, parse_group, keep, error)
                                    : scan_file<UserEntry>(file, parse_user, keep, error);
        if (!final_newline)
            for (size_t i = first; i < accounts.size(); ++i)
                accounts[i].unseen = Unseen::no_final_newline;
    }
    return accounts;
}

const char *tarvik::platform::set_login_name(const char *name) {
    const char *previous = login_name_override;
    login_name_override = name;
    return previous;
}
