#pragma once
// The accounts Android's C library answers for without any file: its fixed
// IDs for system services, the OEM IDs, and the IDs of each Android user's
// applications. The host's account lookups stand in for Android with these
// rules, and checks that must know which IDs are taken use the same rules.
//
// Android answers a lookup, by name or by ID, from its fixed table first,
// then from its account files (account_files), and only then from the OEM
// and per-user rules (rule_name, rule_id); callers keep that order.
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

// The fixed IDs (they belong to user 0 only), in ascending order.
std::span<const FixedId> fixed_ids();
const FixedId *fixed_by_id(uint64_t id);
const FixedId *fixed_by_name(std::string_view name);

// Whether an ID is one of the ranges the device maker names "oem_N".
bool is_oem_id(uint64_t id);

// The name the rules give an ID that neither the fixed table nor an account
// file names: "oem_N", or a per-user name ("u10_a5", "u10_i3", "u10_system";
// for groups also "u10_a5_cache", "u10_a5_ext", "u10_a5_ext_cache" and
// user 0's "all_a5"). Nullopt for an ID the rules do not answer for.
std::optional<std::string> rule_name(uint64_t id, bool group);

// The ID of such a name. Numbers may carry leading zeros ("u00_a5"), as
// Android reads them; anything else must be the spelling rule_name prints:
// no blank, sign or trailing text, no index beyond its block of 10000, and
// no number so large that it wraps around. Names of users above 1000 are
// refused, as Android refuses them, though their IDs are named.
std::optional<uint64_t> rule_id(std::string_view name, bool group);

// An interval of IDs, both ends included.
struct IdBlock {
    uint64_t first;
    uint64_t last;
};
// The IDs the rules give one Android user, ascending and disjoint: user 0's
// OEM IDs and its applications' blocks (its fixed IDs are fixed_ids()),
// another user's platform IDs and applications' blocks.
std::vector<IdBlock> rule_blocks(uint64_t user, bool group);

// The Android users other than user 0 that exist on the device: one
// directory (or link to one) per user, named by its number, in the users'
// directory. Ascending. A
// missing directory means there are none; when it cannot be read, error
// is set and none are returned, so that callers know the list is whole or
// empty.
std::vector<uint64_t> android_users(int &error);

// One of the account files that Android reads after its fixed IDs, in the
// order it reads them: the system's, then the vendor, odm, product and
// system_ext partitions'. Android takes from each only the names that start
// with its partition's prefix; the system's file is read whole, since the
// suite's own databases and tools write unprefixed names there.
struct AccountFile {
    const char *path;
    std::string_view prefix;  // empty: every name
};
std::span<const AccountFile> account_files(bool groups);

// Why the device's own C library does not see an account that the lookups
// read.
enum class Unseen {
    no,                // the device sees it too
    no_prefix,         // in the system's file, without "system_"
    no_final_newline,  // the device ignores a file that does not end in one
};

// One account of the platform's account files.
struct ListedAccount {
    std::string name;
    uint32_t id;
    const char *file;  // the path it was read from
    Unseen unseen = Unseen::no;
};
// Every user (or, with groups, every group) that the account files list,
// as the lookups read them: the files in Android's order, each in file
// order, so that the first entry of a name or ID is the one the lookups
// answer with (after the fixed IDs). Read in one pass for callers that
// resolve many names. A missing file lists none; error is set when one
// cannot be read, and the others are still listed.
std::vector<ListedAccount> listed_accounts(bool groups, int &error);

}  // namespace tarvik::platform
