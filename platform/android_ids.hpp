#pragma once
// The accounts Android answers for without any file: its fixed IDs for
// system services and the per-user application IDs. The host's account
// lookups stand in for Android with these rules, and checks that must know
// which IDs are taken use the same rules.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::platform {

struct FixedId {
    std::string_view name;
    uint32_t id;
};

// Each Android user N owns the IDs N*100000 to N*100000+99999; its
// applications get the block from 10000 to 19999 within it.
constexpr uint64_t kPerUser = 100000;
constexpr uint64_t kAppFirst = 10000;
constexpr uint64_t kAppLast = 19999;
// (uid_t)-1 means "no ID" to every system call, so it is never an account.
constexpr uint64_t kNoId = UINT32_MAX;

// The fixed IDs of the first user (user 0), in ascending order.
std::span<const FixedId> fixed_ids();

// The name Android gives an ID without consulting any file.
std::optional<std::string> generated_name(uint64_t id);
// The ID of such a name; only the one spelling Android prints maps back.
std::optional<uint64_t> generated_id(std::string_view name);

// One account of the platform's own account file.
struct ListedAccount {
    std::string name;
    uint32_t id;
};
// Every user (or, with groups, every group) that the platform's account
// file lists, in file order, read in one pass for callers that resolve many
// names. A missing file lists none; error is set when it cannot be read.
// Android's C library offers no enumeration at the oldest supported level,
// so there the list is empty and only the fixed rules are known.
std::vector<ListedAccount> listed_accounts(bool groups, int &error);

}  // namespace tarvik::platform
