// Android's fixed and per-user application IDs; see platform/android_ids.hpp.
#include "platform/android_ids.hpp"

#include <charconv>

namespace tarvik::platform {

namespace {

// Android reserves these IDs for system services; every device answers
// for them whatever its account files say.
constexpr FixedId kFixedIds[] = {
    {"root", 0},         {"system", 1000},  {"radio", 1001},        {"bluetooth", 1002},
    {"graphics", 1003},  {"input", 1004},   {"audio", 1005},        {"camera", 1006},
    {"log", 1007},       {"compass", 1008}, {"mount", 1009},        {"wifi", 1010},
    {"adb", 1011},       {"install", 1012}, {"media", 1013},        {"dhcp", 1014},
    {"sdcard_rw", 1015}, {"vpn", 1016},     {"keystore", 1017},     {"usb", 1018},
    {"drm", 1019},       {"mdnsr", 1020},   {"gps", 1021},          {"media_rw", 1023},
    {"mtp", 1024},       {"nfc", 1027},     {"sdcard_r", 1028},     {"shell", 2000},
    {"cache", 2001},     {"diag", 2002},    {"net_bt_admin", 3001}, {"net_bt", 3002},
    {"inet", 3003},      {"net_raw", 3004}, {"net_admin", 3005},    {"everybody", 9997},
    {"misc", 9998},      {"nobody", 9999},
};

const FixedId *fixed_by_id(uint64_t id) {
    for (const auto &fixed : kFixedIds)
        if (fixed.id == id) return &fixed;
    return nullptr;
}

const FixedId *fixed_by_name(std::string_view name) {
    for (const auto &fixed : kFixedIds)
        if (fixed.name == name) return &fixed;
    return nullptr;
}

}  // namespace

std::optional<std::string> generated_name(uint64_t id) {
    uint64_t user = id / kPerUser, app = id % kPerUser;
    const FixedId *fixed = fixed_by_id(app);
    bool application = app >= kAppFirst && app <= kAppLast;
    if (!application && fixed == nullptr) return std::nullopt;
    if (!application && user == 0) return std::string(fixed->name);
    // Built by appending: g++ 12 misreports chains of operator+ at -O3.
    std::string name = "u";
    name.append(std::to_string(user)).append("_");
    if (application)
        name.append("a").append(std::to_string(app - kAppFirst));
    else
        name.append(fixed->name);
    return name;
}

namespace {

std::optional<uint64_t> leading_number(std::string_view &text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > kNoId) return std::nullopt;
    text.remove_prefix(end - text.data());
    return value;
}

}  // namespace

std::optional<uint64_t> generated_id(std::string_view name) {
    if (const FixedId *fixed = fixed_by_name(name)) return fixed->id;
    std::string_view rest = name;
    if (rest.empty() || rest.front() != 'u') return std::nullopt;
    rest.remove_prefix(1);
    auto user = leading_number(rest);
    if (!user || rest.empty() || rest.front() != '_') return std::nullopt;
    rest.remove_prefix(1);
    std::optional<uint64_t> app;
    if (!rest.empty() && rest.front() == 'a') {
        rest.remove_prefix(1);
        auto index = leading_number(rest);
        if (index && rest.empty() && *index <= kAppLast - kAppFirst) app = kAppFirst + *index;
    } else if (const FixedId *fixed = fixed_by_name(rest)) {
        app = fixed->id;
    }
    if (!app) return std::nullopt;
    uint64_t id = *user * kPerUser + *app;
    // Only the one spelling Android prints maps back, so that a name and its
    // ID always round-trip (no "u00_a1", no "u0_system").
    if (id >= kNoId || generated_name(id) != name) return std::nullopt;
    return id;
}

std::span<const FixedId> fixed_ids() {
    return kFixedIds;
}

#if defined(__ANDROID__)
std::vector<ListedAccount> listed_accounts(bool, int &) {
    return {};
}
#endif

}  // namespace tarvik::platform
