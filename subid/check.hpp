#pragma once
// What is wrong in a subordinate ID file, as the programs read it and as a
// person reads it: lines the programs skip or read differently from their
// text, owners that are no account, ranges that hold nothing, reach past
// the last ID, cover the IDs of accounts, or overlap one another.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/subid.h"

namespace tarvik::subid {

struct Finding {
    uint64_t line = 0;   // 1-based
    std::string owner;   // the record's owner, or the text before the first ':'
    bool range = false;  // start and count hold the range the programs read
    uint64_t start = 0;
    uint64_t count = 0;
    std::string_view problem;  // stable code, e.g. "overlap"
    std::string message;       // plain words, one line
    uint64_t other_line = 0;   // the line it conflicts with; 0 for none
};

struct CheckResult {
    std::vector<Finding> findings;  // ordered by line
    int account_error = 0;          // errno when the account files could not be read
};

// Checks the file's bytes; text is used as scratch space (lines are cut in
// place). kind says whether they are UID or GID ranges. Owners are compared
// with the user accounts, since the programs resolve the owners of both
// files as users; the IDs a range must not cover are the UIDs of accounts,
// or for GID ranges the GIDs of groups. Accounts are those the lookups
// answer for: Android's fixed IDs and the applications of the device's
// first user, and the platform's account file, read once.
// text.data()[text.size()] must be writable too.
CheckResult check_subid_text(std::span<char> text, id_kind kind);
inline CheckResult check_subid_text(std::string &text, id_kind kind) {
    return check_subid_text(std::span<char>(text.data(), text.size()), kind);
}

}  // namespace tarvik::subid
