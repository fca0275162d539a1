#pragma once
// What is wrong in a subordinate ID file, as the programs read it and as a
// person reads it: lines the programs skip or read differently from their
// text, owners that are no account or none the device's own lookups see,
// ranges that hold nothing, reach past the last ID, cover the IDs of
// accounts or of another Android user's applications, or overlap one
// another.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik/subid.h"

namespace tarvik::subid {

// One problem. Its texts last only as long as the call that receives it.
struct Finding {
    uint64_t line = 0;       // 1-based
    std::string_view owner;  // the record's owner, or the text before the first ':'
    bool range = false;      // start and count hold the range the programs read
    uint64_t start = 0;
    uint64_t count = 0;
    std::string_view problem;  // stable code, e.g. "overlap"
    std::string message;       // plain words, one line
    uint64_t other_line = 0;   // the line it conflicts with; 0 for none
};

// Receives each finding as soon as it is known, in the order of the lines.
using FindingSink = std::function<void(const Finding &)>;

struct CheckResult {
    uint64_t findings = 0;  // how many were reported
    int account_error = 0;  // errno when the account files could not be read
};

// Checks the file's bytes, handing each finding to report. Nothing is kept
// per finding: memory follows the file's records, not its problems. text
// is used as scratch space during the call and holds its bytes again at
// the end; text.data()[text.size()] must be writable too. kind says
// whether they are UID or GID ranges. Owners are compared with the user
// accounts, since the programs resolve the owners of both files as users;
// the IDs a range must not cover are the UIDs of accounts, or for GID
// ranges the GIDs of groups. Accounts are those the lookups answer for:
// Android's fixed IDs, user 0's OEM and application IDs (for groups also
// its group-only blocks), and the partitions' account files, read once.
// An owner that is an account only through a line the device's own C
// library skips (a name without "system_" in the system's file, or a file
// without a final newline) is reported on each of its lines.
// android_users are the other Android users on the device (see
// platform::android_users): a range that reaches the IDs Android gives
// them is reported once as "android-user", naming the first and last user
// reached and how many, and those IDs count for that code alone.
CheckResult check_subid_text(std::span<char> text, id_kind kind, const FindingSink &report,
                             std::span<const uint64_t> android_users = {});
inline CheckResult check_subid_text(std::string &text, id_kind kind, const FindingSink &report,
                                    std::span<const uint64_t> android_users = {}) {
    return check_subid_text(std::span<char>(text.data(), text.size()), kind, report, android_users);
}

}  // namespace tarvik::subid
