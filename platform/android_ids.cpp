// Android's fixed, OEM and per-user IDs; see platform/android_ids.hpp.
#include "platform/android_ids.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "tarvik/paths.h"

namespace tarvik::platform {

namespace {

// Android reserves these IDs for system services; every device answers for
// them whatever its account files say. The whole table of a current
// device's C library, ascending (IDs it dropped, such as 1022 and 1025, are
// free again); its names are the lower-cased constant names, except the
// three media services that are written without their underscore.
constexpr FixedId kFixedIds[] = {
    {"root", 0},
    {"daemon", 1},
    {"bin", 2},
    {"system", 1000},
    {"radio", 1001},
    {"bluetooth", 1002},
    {"graphics", 1003},
    {"input", 1004},
    {"audio", 1005},
    {"camera", 1006},
    {"log", 1007},
    {"compass", 1008},
    {"mount", 1009},
    {"wifi", 1010},
    {"adb", 1011},
    {"install", 1012},
    {"media", 1013},
    {"dhcp", 1014},
    {"sdcard_rw", 1015},
    {"vpn", 1016},
    {"keystore", 1017},
    {"usb", 1018},
    {"drm", 1019},
    {"mdnsr", 1020},
    {"gps", 1021},
    {"media_rw", 1023},
    {"mtp", 1024},
    {"drmrpc", 1026},
    {"nfc", 1027},
    {"sdcard_r", 1028},
    {"clat", 1029},
    {"loop_radio", 1030},
    {"mediadrm", 1031},
    {"package_info", 1032},
    {"sdcard_pics", 1033},
    {"sdcard_av", 1034},
    {"sdcard_all", 1035},
    {"logd", 1036},
    {"shared_relro", 1037},
    {"dbus", 1038},
    {"tlsdate", 1039},
    {"mediaex", 1040},
    {"audioserver", 1041},
    {"metrics_coll", 1042},
    {"metricsd", 1043},
    {"webserv", 1044},
    {"debuggerd", 1045},
    {"mediacodec", 1046},
    {"cameraserver", 1047},
    {"firewall", 1048},
    {"trunks", 1049},
    {"nvram", 1050},
    {"dns", 1051},
    {"dns_tether", 1052},
    {"webview_zygote", 1053},
    {"vehicle_network", 1054},
    {"media_audio", 1055},
    {"media_video", 1056},
    {"media_image", 1057},
    {"tombstoned", 1058},
    {"media_obb", 1059},
    {"ese", 1060},
    {"ota_update", 1061},
    {"automotive_evs", 1062},
    {"lowpan", 1063},
    {"hsm", 1064},
    {"reserved_disk", 1065},
    {"statsd", 1066},
    {"incidentd", 1067},
    {"secure_element", 1068},
    {"lmkd", 1069},
    {"llkd", 1070},
    {"iorapd", 1071},
    {"gpu_service", 1072},
    {"network_stack", 1073},
    {"gsid", 1074},
    {"fsverity_cert", 1075},
    {"credstore", 1076},
    {"external_storage", 1077},
    {"ext_data_rw", 1078},
    {"ext_obb_rw", 1079},
    {"context_hub", 1080},
    {"virtualizationservice", 1081},
    {"artd", 1082},
    {"uwb", 1083},
    {"thread_network", 1084},
    {"diced", 1085},
    {"dmesgd", 1086},
    {"jc_weaver", 1087},
    {"jc_strongbox", 1088},
    {"jc_identitycred", 1089},
    {"sdk_sandbox", 1090},
    {"security_log_writer", 1091},
    {"shell", 2000},
    {"cache", 2001},
    {"diag", 2002},
    {"net_bt_admin", 3001},
    {"net_bt", 3002},
    {"inet", 3003},
    {"net_raw", 3004},
    {"net_admin", 3005},
    {"net_bw_stats", 3006},
    {"net_bw_acct", 3007},
    {"readproc", 3009},
    {"wakelock", 3010},
    {"uhid", 3011},
    {"readtracefs", 3012},
    {"everybody", 9997},
    {"misc", 9998},
    {"nobody", 9999},
    {"overflowuid", 65534},
};

constexpr bool ascending(std::span<const FixedId> ids) {
    for (size_t i = 1; i < ids.size(); ++i)
        if (ids[i - 1].id >= ids[i].id) return false;
    return true;
}
static_assert(ascending(kFixedIds), "fixed IDs are kept in ascending order, one entry each");

// The only platform IDs that Android gives users other than user 0, for
// the system services that run in every user.
constexpr uint32_t kSecondaryUserPlatformIds[] = {1000, 1001, 1002, 1007, 1027, 1068, 1073, 2000};

// The device maker's IDs. Devices launched before API level 29 accept a
// wider legacy range, depending on a device property; this is the rule of
// every current device.
constexpr IdBlock kOemBlocks[] = {{2900, 2999}, {5000, 5999}};

// The per-user blocks of 10000 IDs, named by a letter, an index in the
// block and a suffix. The shared block is user 0's alone and named
// "all_aN" without a user. Offsets 60000 to 89999 are no per-user account
// (65534, the overflow ID, is a fixed ID of user 0 alone).
struct UserBlock {
    uint64_t first;
    char letter;
    std::string_view suffix;
    bool groups_only;
    bool shared;
};
constexpr uint64_t kBlockSize = 10000;
constexpr uint64_t kSharedFirst = 50000;
constexpr UserBlock kUserBlocks[] = {
    {kAppFirst, 'a', "", false, false},  {20000, 'a', "_cache", true, false},
    {30000, 'a', "_ext", true, false},   {40000, 'a', "_ext_cache", true, false},
    {kSharedFirst, 'a', "", true, true}, {90000, 'i', "", false, false},
};
constexpr std::string_view kSharedPrefix = "all_a";

// Android refuses names of users above this, though it names their IDs.
constexpr uint64_t kLastNamedUser = 1000;

bool applies(const UserBlock &block, uint64_t user, bool group) {
    return (group || !block.groups_only) && (!block.shared || user == 0);
}

bool secondary_user_platform_id(uint64_t app) {
    return std::find(std::begin(kSecondaryUserPlatformIds), std::end(kSecondaryUserPlatformIds),
                     app) != std::end(kSecondaryUserPlatformIds);
}

bool take(std::string_view &rest, std::string_view prefix) {
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    return true;
}

bool starts_with_digit(std::string_view text) {
    return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

// Decimal digits only (leading zeros allowed, as Android reads them). A
// number too large for an ID stops growing past kNoId instead of wrapping,
// so that it can never come back as a small one.
std::optional<uint64_t> take_number(std::string_view &rest) {
    if (!starts_with_digit(rest)) return std::nullopt;
    uint64_t value = 0;
    while (starts_with_digit(rest)) {
        value = std::min(value * 10 + static_cast<uint64_t>(rest.front() - '0'), kNoId + 1);
        rest.remove_prefix(1);
    }
    return value;
}

// The offset within its user of an "aN", "aN<suffix>" or "iN" text.
std::optional<uint64_t> block_offset(std::string_view rest, bool group) {
    char letter = rest.empty() ? '\0' : rest.front();
    rest.remove_prefix(rest.empty() ? 0 : 1);
    auto index = take_number(rest);
    if (!index || *index >= kBlockSize) return std::nullopt;
    for (const UserBlock &block : kUserBlocks)
        if (!block.shared && block.letter == letter && block.suffix == rest &&
            (group || !block.groups_only))
            return block.first + *index;
    return std::nullopt;
}

std::optional<uint64_t> per_user_id(std::string_view rest, bool group) {
    if (group && take(rest, kSharedPrefix)) {
        auto index = take_number(rest);
        if (!index || !rest.empty() || *index >= kBlockSize) return std::nullopt;
        return kSharedFirst + *index;
    }
    if (!take(rest, "u")) return std::nullopt;
    auto user = take_number(rest);
    if (!user || *user > kLastNamedUser || !take(rest, "_")) return std::nullopt;
    std::optional<uint64_t> app;
    if (rest.size() > 1 && (rest[0] == 'a' || rest[0] == 'i') && starts_with_digit(rest.substr(1)))
        app = block_offset(rest, group);
    else if (const FixedId *fixed = fixed_by_name(rest))
        app = fixed->id;
    if (!app) return std::nullopt;
    return *user * kPerUser + *app;
}

}  // namespace

std::span<const FixedId> fixed_ids() {
    return kFixedIds;
}

const FixedId *fixed_by_id(uint64_t id) {
    auto it =
        std::lower_bound(std::begin(kFixedIds), std::end(kFixedIds), id,
                         [](const FixedId &fixed, uint64_t wanted) { return fixed.id < wanted; });
    return it != std::end(kFixedIds) && it->id == id ? it : nullptr;
}

const FixedId *fixed_by_name(std::string_view name) {
    for (const auto &fixed : kFixedIds)
        if (fixed.name == name) return &fixed;
    return nullptr;
}

bool is_oem_id(uint64_t id) {
    return std::any_of(std::begin(kOemBlocks), std::end(kOemBlocks), [id](const IdBlock &block) {
        return id >= block.first && id <= block.last;
    });
}

std::optional<std::string> rule_name(uint64_t id, bool group) {
    if (id >= kNoId) return std::nullopt;
    // Built by appending: g++ 12 misreports chains of operator+ at -O3.
    std::string name;
    if (is_oem_id(id)) return name.append("oem_").append(std::to_string(id));
    uint64_t user = id / kPerUser, app = id % kPerUser;
    if (app < kAppFirst) {
        if (user == 0 || !secondary_user_platform_id(app)) return std::nullopt;
        return name.append("u")
            .append(std::to_string(user))
            .append("_")
            .append(fixed_by_id(app)->name);
    }
    for (const UserBlock &block : kUserBlocks) {
        if (app < block.first || app >= block.first + kBlockSize || !applies(block, user, group))
            continue;
        if (block.shared)
            name.append(kSharedPrefix);
        else
            name.append("u").append(std::to_string(user)).append("_").append(1, block.letter);
        return name.append(std::to_string(app - block.first)).append(block.suffix);
    }
    return std::nullopt;
}

std::optional<uint64_t> rule_id(std::string_view name, bool group) {
    std::optional<uint64_t> id;
    std::string_view rest = name;
    if (take(rest, "oem_")) {
        id = take_number(rest);
        if (!id || !rest.empty() || !is_oem_id(*id)) return std::nullopt;
        return id;
    }
    id = per_user_id(name, group);
    // The blocks that a user does not have ("u1_a5" of the shared block,
    // user 0's platform IDs spelt "u0_system") are no account.
    if (!id || !rule_name(*id, group)) return std::nullopt;
    return id;
}

std::vector<IdBlock> rule_blocks(uint64_t user, bool group) {
    std::vector<IdBlock> blocks;
    uint64_t base = user * kPerUser;
    if (user == 0)
        blocks.assign(std::begin(kOemBlocks), std::end(kOemBlocks));
    else
        for (uint32_t app : kSecondaryUserPlatformIds) blocks.push_back({base + app, base + app});
    for (const UserBlock &block : kUserBlocks)
        if (applies(block, user, group))
            blocks.push_back({base + block.first, base + block.first + kBlockSize - 1});
    return blocks;
}

std::vector<uint64_t> android_users(int &error) {
    std::vector<uint64_t> users;
    struct DirCloser {
        void operator()(DIR *dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(opendir(TARVIK_PATH_ANDROID_USERS));
    if (!dir) {
        // A device without the directory has no users but user 0.
        if (errno != ENOENT) error = errno;
        return users;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno == 0) break;
            error = errno;
            return {};
        }
        // Android names each user's entry by its number as it prints it
        // (user 0's is often a symbolic link); anything else is not a user.
        std::string_view name = entry->d_name, rest = name;
        auto user = take_number(rest);
        bool plain = user && rest.empty() && name.front() != '0';  // user 0 is not counted here
        if (!plain || *user * kPerUser >= kNoId) continue;
        // Only a directory, followed through links, is a user: a file or a
        // dangling link of that name is none. An entry whose kind cannot be
        // learnt makes the list unknown, as an unreadable directory does.
        struct stat st {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, 0) == 0) {
            if (S_ISDIR(st.st_mode)) users.push_back(*user);
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            error = errno;
            return {};
        }
    }
    std::sort(users.begin(), users.end());
    return users;
}

}  // namespace tarvik::platform
