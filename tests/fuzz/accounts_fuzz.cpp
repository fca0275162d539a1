// libFuzzer target for the passwd, group and gshadow files: the input is a
// whole file, read as each of the three. Every line must parse exactly as a
// separate reading of that file's line rules says, a record written out
// must read back the same, and the engine must keep the file as it was.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/hostdb.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;
using Texts = std::vector<std::string>;

Texts split(const std::string &text, char separator) {
    Texts fields;
    for (size_t start = 0;;) {
        const size_t at = text.find(separator, start);
        fields.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return fields;
        start = at + 1;
    }
}

// A member list: its items between ',', empty ones left out.
Texts members(const std::string &text) {
    Texts items;
    for (std::string &item : split(text, ','))
        if (!item.empty()) items.push_back(std::move(item));
    return items;
}

// Decimal digits only, below (id_t)-1, which no account may carry.
std::optional<id_t> id_of(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // Leading zeros aside, more than ten digits cannot fit.
    const size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > 10) return std::nullopt;
    const uint64_t value = first == text.size() ? 0 : std::stoull(text.substr(first));
    if (value >= static_cast<id_t>(-1)) return std::nullopt;
    return static_cast<id_t>(value);
}

Texts list_of(char *const *list) {
    Texts items;
    for (; *list != nullptr; ++list) items.emplace_back(*list);
    return items;
}

// The parsed records, as texts and numbers, so that the static records of
// the parsers can be compared with kept copies and with each other.
struct User {
    Texts texts;  // name, password, gecos, home, shell
    id_t uid, gid;
    bool operator==(const User &) const = default;
};
User user_of(const passwd &pw) {
    return {{pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell}, pw.pw_uid, pw.pw_gid};
}

struct Group {
    std::string name, password;
    id_t gid;
    Texts members;
    bool operator==(const Group &) const = default;
};
Group group_of(const group &gr) {
    return {gr.gr_name, gr.gr_passwd, gr.gr_gid, list_of(gr.gr_mem)};
}

struct Gshadow {
    std::string name, password;
    Texts admins, members;
    bool operator==(const Gshadow &) const = default;
};
Gshadow gshadow_of(const sgrp &sg) {
    return {sg.sg_namp, sg.sg_passwd, list_of(sg.sg_adm), list_of(sg.sg_mem)};
}

std::optional<User> reference_user(const std::string &line) {
    Texts f = split(line, ':');
    if (f.size() != 7 || f[0].empty()) return std::nullopt;
    const auto uid = id_of(f[2]), gid = id_of(f[3]);
    if (!uid || !gid) return std::nullopt;
    return User{{f[0], f[1], f[4], f[5], f[6]}, *uid, *gid};
}

std::optional<Group> reference_group(const std::string &line) {
    Texts f = split(line, ':');
    if (f.size() != 4 || f[0].empty()) return std::nullopt;
    const auto gid = id_of(f[2]);
    if (!gid) return std::nullopt;
    return Group{f[0], f[1], *gid, members(f[3])};
}

std::optional<Gshadow> reference_gshadow(const std::string &line) {
    Texts f = split(line, ':');
    if (f.size() != 4 || f[0].empty()) return std::nullopt;
    return Gshadow{f[0], f[1], members(f[2]), members(f[3])};
}

// Parses line with the database's parser and compares with the reference;
// a record that put accepts must read back as itself.
template <typename Record, typename Value>
void check_parse(const commonio_db &db, const std::string &line,
                 const std::optional<Value> &expected, Value (*value_of)(const Record &)) {
    const auto *parsed = static_cast<const Record *>(db.ops->parse(line.c_str()));
    expect(expected.has_value() == (parsed != nullptr), "a parser accepts the wrong lines");
    if (parsed == nullptr) return;
    const Value value = value_of(*parsed);
    expect(value == *expected, "a parser gives another record");
    tarvik::fuzz::MemoryStream out;
    if (db.ops->put(parsed, out.stream()) != 0) return;
    std::string written = out.text();
    expect(!written.empty() && written.back() == '\n', "a written record has no newline");
    written.pop_back();
    const auto *again = static_cast<const Record *>(db.ops->parse(written.c_str()));
    expect(again != nullptr && value_of(*again) == value, "a written record reads back changed");
}

void check_line(std::string_view line) {
    // The parsers see a C string, which ends at a NUL byte.
    const std::string text(line.substr(0, line.find('\0')));
    check_parse<passwd>(*__pw_get_db(), text, reference_user(text), user_of);
    check_parse<group>(*__gr_get_db(), text, reference_group(text), group_of);
    const sgrp *parsed = sgetsgent(text.c_str());
    const auto expected = reference_gshadow(text);
    expect(expected.has_value() == (parsed != nullptr), "sgetsgent accepts the wrong lines");
    if (parsed != nullptr)
        expect(gshadow_of(*parsed) == *expected, "sgetsgent gives another record");
}

template <typename Record, typename Value>
auto same_as(Value (*value_of)(const Record &)) {
    return [value_of](const void *parsed, const void *kept) {
        expect(value_of(*static_cast<const Record *>(parsed)) ==
                   value_of(*static_cast<const Record *>(kept)),
               "the engine keeps another record than the parser made");
    };
}

// The gshadow handle is not reachable from outside: its records are
// compared through the database's own iteration.
void check_gshadow_file(std::string_view text) {
    tarvik::fuzz::write_scratch_file(text);
    sgr_setdbname(tarvik::fuzz::scratch_file().c_str());
    expect(sgr_open(O_RDONLY) == 1, "the gshadow file does not load");
    sgr_rewind();
    for (const std::string_view line : tarvik::fuzz::lines_of(text)) {
        if (line.find('\0') != std::string_view::npos || line.starts_with('+') ||
            line.starts_with('-'))
            continue;
        const auto expected = reference_gshadow(std::string(line));
        if (!expected) continue;
        const sgrp *kept = sgr_next();
        expect(kept != nullptr && gshadow_of(*kept) == *expected, "a gshadow record is wrong");
    }
    expect(sgr_next() == nullptr, "a gshadow record too many");
    expect(sgr_close() == 1, "close failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    for (const std::string_view line : tarvik::fuzz::lines_of(text)) check_line(line);
    tarvik::fuzz::check_database_file(*__pw_get_db(), text, same_as<passwd>(user_of));
    tarvik::fuzz::check_database_file(*__gr_get_db(), text, same_as<group>(group_of));
    check_gshadow_file(text);
    return 0;
}
